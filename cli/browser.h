#pragma once
// `nolm browser`: the verb grammar that turns words into one browser action,
// the check of options against the verb, and the one request.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "browser/browser_action.h"
#include "cli/command.h"

namespace nolm::cli {

// The verb summary: the command's after-help and the unknown verb's tail.
extern const std::string_view kBrowserVerbs;

// The verb-specific options of `nolm browser`.
struct BrowserOptions {
  bool interactive = false;
  bool compact = false;
  bool exact = false;
  bool full = false;
  std::optional<std::string> selector;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::string> load;
};

struct BrowserCommand {
  std::deque<std::string> words;  // the verb first
  std::optional<std::string> session;
  bool json = false;
  BrowserOptions options;
};

// One action from the verb and its words; `given` is the locator `find`
// built, which stands in for the target. The failure is the usage text.
Result<browser::BrowserAction> parse_browser_verbs(
    const std::string& verb, std::deque<std::string>& words, const BrowserOptions& options,
    const std::optional<browser::Locator>& given = {});

// `find <kind> <value> <verb> [arg]`: the words after "find".
Result<browser::BrowserAction> parse_find(std::deque<std::string>& words,
                                          const BrowserOptions& options);

// "browser {verb} takes no {option}" for the first option given that the
// verb does not take, else nothing.
std::optional<std::string> browser_option_refusal(const std::string& verb,
                                                  const BrowserOptions& options);

Result<void> run_browser(BrowserCommand command);

// The `browser` command.
void declare_browser(Commands& commands);

}  // namespace nolm::cli
