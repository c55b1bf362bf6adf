// The composer's choices for a new task and the lists they are picked from:
// the projects and agents loaded together, the models once per harness.
#include <algorithm>

#include "base/unicode.h"
#include "main/model.h"
#include "panel/drop.h"

namespace nolm::devaze {

namespace {

// A failed answer, one that is no array and an array that does not read as T all give an empty
// list, so callers cannot tell them from a list that is really empty.
template <typename T>
std::vector<T> list_or_empty(const AppAnswer& answer) {
  if (!answer.ok || answer.value.kind() != json::Value::Kind::Array) return {};
  auto read = json::from_value<std::vector<T>>(answer.value);
  return read ? std::move(*read) : std::vector<T>{};
}

}  // namespace

void apply_project_list(ComposerChoices& composer, const AppAnswer& projects_answer) {
  std::vector<Project> projects = list_or_empty<Project>(projects_answer);
  const bool kept = composer.project &&
                    std::any_of(projects.begin(), projects.end(),
                                [&](const Project& p) { return p.path == *composer.project; });
  if (!kept) {
    if (projects.empty()) {
      composer.project.reset();
    } else {
      const Project* latest = &projects.front();
      // The comparison is `>=`, so a later entry wins a tie: with values 5, 9 and 9 the third
      // project is taken.
      for (const Project& p : projects)
        if (p.lastSelected >= latest->lastSelected) latest = &p;
      composer.project = latest->path;
    }
  }
  // Stored last, because the checks above and `latest` read the local vector, which this move
  // empties.
  composer.projects = std::move(projects);
}

void apply_agent_list(ComposerChoices& composer, const AppAnswer& agents_answer) {
  // The old list is replaced even by an empty one. After a failed answer no agent counts as
  // available, and the search below finds none either, so the harness stays.
  composer.agents = list_or_empty<Agent>(agents_answer);
  const auto& list = composer.agents;
  const bool available = std::any_of(list.begin(), list.end(), [&](const Agent& a) {
    return a.harness == composer.harness && a.available;
  });
  if (available) return;
  // Not written to the preferences: the user's own choice comes back when
  // its agent does.
  auto first = std::find_if(list.begin(), list.end(), [](const Agent& a) { return a.available; });
  if (first != list.end()) composer.harness = first->harness;
}

// A false result leaves no entry for the harness, which lets load_models ask again. A readable but
// empty list is stored and counts as loaded.
bool apply_model_list(ComposerChoices& composer, const std::string& harness,
                      const AppAnswer& answer) {
  if (!answer.ok || answer.value.kind() != json::Value::Kind::Array) return false;
  auto read = json::from_value<std::vector<Model>>(answer.value);
  if (!read) return false;
  composer.model_lists[harness] = std::move(*read);
  return true;
}

// A preference that cannot be read leaves the struct's default in place, such as "auto" for the
// stance.
ComposerChoices load_composer_choices() {
  ComposerChoices c;
  if (auto v = read_pref_text("harness")) c.harness = *v;
  if (auto v = read_pref_text("stance")) c.stance = *v;
  if (auto v = read_pref_texts("models")) c.models = *v;
  if (auto v = read_pref_texts("efforts")) c.efforts = *v;
  if (auto v = read_pref_flags("worktreeByProject")) c.worktreeByProject = *v;
  return c;
}

void Devaze::toggle_menu(uint8_t menu) {
  // Asking for the open menu closes it, asking for another switches: with menu 1 open, 1 gives
  // kNoMenu and 2 gives 2.
  composer.open_menu = composer.open_menu == menu ? kNoMenu : menu;
  composer.effort_menu_model.reset();
  composer.focus_request = 0;
  redraw();
}

void Devaze::choose_project(const std::string& path) {
  // The answer is not waited for: the choice holds here at once, whatever the app replies. Unlike
  // harness, model and stance, it is not written to the overlay's preferences.
  if (link)
    call_app_command(link, "set_last_selected_project",
                     object({{"path", json::Value::string(path)}}));
  composer.project = path;
  composer.open_menu = kNoMenu;
  composer.focus_request = 0;
  redraw();
}

// The open menu is left as it is, unlike in choose_model. load_models must follow the assignment,
// since it reads the harness from the composer.
void Devaze::choose_harness(const std::string& harness) {
  composer.harness = harness;
  write_pref_text("harness", harness);
  composer.effort_menu_model.reset();
  redraw();
  load_models();
}

void Devaze::choose_model(const std::string& model_id, std::optional<std::string> effort) {
  // The model is remembered per harness but the effort per model, so a call without an effort
  // keeps the one last chosen for that model.
  composer.models[composer.harness] = model_id;
  write_pref_texts("models", composer.models);
  if (effort) {
    composer.efforts[model_id] = *effort;
    write_pref_texts("efforts", composer.efforts);
  }
  composer.open_menu = kNoMenu;
  composer.focus_request = 0;
  redraw();
}

void Devaze::choose_stance(const std::string& stance) {
  composer.stance = stance;
  write_pref_text("stance", stance);
  composer.open_menu = kNoMenu;
  composer.focus_request = 0;
  redraw();
}

void Devaze::toggle_worktree() {
  if (composer.project) {
    // A project without an entry counts as on: the first toggle adds true and flips it to false,
    // the second makes it true again.
    auto [it, added] = composer.worktreeByProject.try_emplace(*composer.project, true);
    it->second = !it->second;
    write_pref_flags("worktreeByProject", composer.worktreeByProject);
  }
  composer.focus_request = 0;
  redraw();
}

void Devaze::toggle_task_list() { set_task_list(!composer.task_list_open); }

void Devaze::set_task_list(bool open) {
  composer.task_list_open = open;
  composer.focus_request = open ? 1 : 0;
  redraw();
}

void Devaze::load_projects_and_agents() {
  if (!link || !host.after || !host.post) return;
  auto projects = call_app_command(link, "list_projects", object());
  auto agents = call_app_command(link, "agent_availability", object());
  // The answers can come after the model is gone. The callbacks hold this flag weakly and check it
  // before they touch any member.
  auto alive = std::weak_ptr<bool>(alive_);
  // Each list applies when it comes: the agents' answer probes every agent
  // and can take seconds on a busy machine, and a send that waited on it
  // had no project yet.
  await_app_answer(host, projects, [this, alive](AppAnswer answer) {
    auto a = alive.lock();
    if (!a || !*a) return;
    apply_project_list(composer, answer);
    redraw();
  });
  await_app_answer(host, agents, [this, alive](AppAnswer answer) {
    auto a = alive.lock();
    if (!a || !*a) return;
    apply_agent_list(composer, answer);
    redraw();
    // Only now is the harness settled, as apply_agent_list may just have changed it; if its models
    // are already stored, the call returns at once.
    load_models();
  });
}

void Devaze::load_models() {
  // A copy, because the user may switch harness before the answer comes; the list must be stored
  // under the harness that was asked for.
  const std::string harness = composer.harness;
  if (composer.model_lists.count(harness)) return;
  if (!link || !host.after || !host.post) return;
  auto slot =
      call_app_command(link, "list_models", object({{"harness", json::Value::string(harness)}}));
  await_app_answer(host, slot,
                   [this, alive = std::weak_ptr<bool>(alive_), harness](AppAnswer answer) {
                     auto a = alive.lock();
                     if (!a || !*a) return;
                     if (apply_model_list(composer, harness, answer)) redraw();
                   });
}

void Devaze::attach_dropped_files(const std::vector<std::string>& paths) {
  const auto files = regular_files(paths);
  // Only what regular_files lets through is attached, and a path that is not valid UTF-8 goes into
  // the draft in its lossy form.
  for (const std::string& path : files) push_file_piece(draft, utf8_lossy(path));
  // Once per drop, whatever it attached.
  redraw();
}

void Devaze::remove_draft_piece(uint64_t id) {
  remove_pieces(draft, {id});
  redraw();
}

}  // namespace nolm::devaze
