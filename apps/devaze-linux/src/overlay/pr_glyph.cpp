/*
 * Chooses one look for a pull request and builds its SVG text from it: pr_look ranks the states,
 * and the look then selects the stroke colour and, together with the draft flag, the path.
 */
#include "overlay/pr_glyph.h"

namespace nolm::devaze {

namespace {
constexpr std::string_view kDraftPath = "M6 9v12M18 6v-1M18 11v-1";
constexpr std::string_view kOpenPath = "M6 9v12M13 6h3a2 2 0 0 1 2 2v7";
constexpr std::string_view kMergedPath = "M6 21V9a9 9 0 0 0 9 9";
}  // namespace

PrLook pr_look(const PrMark& pr) {
  // The first match wins: a merged request with failing checks is Merged, and a failing draft is
  // Failing.
  if (pr.state == "MERGED") return PrLook::Merged;
  if (pr.checksState == "FAILING") return PrLook::Failing;
  if (pr.isDraft) return PrLook::Draft;
  return PrLook::Open;
}

std::string_view pr_colour(PrLook look) {
  switch (look) {
    case PrLook::Merged:
      return "#bf5af2";
    case PrLook::Failing:
      return "#ff453a";
    case PrLook::Draft:
      return "#8e8e93";
    case PrLook::Open:
      return "#30d158";
  }
  return "#30d158";
}

std::string pr_glyph_svg(const PrMark& pr, uint32_t pixel_size) {
  PrLook look = pr_look(pr);
  // A failing draft keeps the draft path in the failing colour, so both facts stay visible. The
  // look alone no longer tells that it is a draft, hence the second test of pr.
  std::string_view path = look == PrLook::Merged ? kMergedPath
                          : look == PrLook::Draft || (look == PrLook::Failing && pr.isDraft)
                              ? kDraftPath
                              : kOpenPath;
  std::string n = std::to_string(pixel_size);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"" + n +
                    "\" height=\"" + n + "\" fill=\"none\" stroke=\"";
  svg += pr_colour(look);
  svg +=
      "\" stroke-width=\"1.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><circle "
      "cx=\"18\" cy=\"18\" r=\"3\"/><circle cx=\"6\" cy=\"6\" r=\"3\"/><path d=\"";
  svg += path;
  svg += "\"/></svg>";
  return svg;
}

}  // namespace nolm::devaze
