/*
 * Holds the page's items in a sorted map, fills it from a JSON file and writes it back, and builds
 * the script that puts a Map of the same items in place of window.localStorage. In the page, reads
 * are answered from that Map, while each change is also sent out as JSON text of the form apply()
 * parses. load() discards what the map holds, so it belongs before the first apply(). Two flags
 * link the methods: take_over_ tells the script whether to read the old local storage, and
 * unsaved_ tells save() whether there is anything to write.
 */
#include "desktop/page_store/page_store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/json_file.h"

namespace nolm::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs before the page's scripts. The storage answers from the items at
// once; each change goes to the window over the shell object, directly once
// the channel is up (so a change made just before a reload is sent before
// it) and queued until then.
constexpr const char* kScript = R"JS((function () {
  var items = new Map(Object.entries(__ITEMS__));
  var queued = [];
  var bridge = null;
  var hooked = false;
  function hook() {
    if (hooked || !window.__nolmShell) return;
    hooked = true;
    window.__nolmShell.then(function () {
      bridge = window.__nolmChannel.objects.pageStore;
      for (var i = 0; i < queued.length; i++) bridge.storeItem(queued[i]);
      queued = [];
    });
  }
  function send(change) {
    var text = JSON.stringify(change);
    if (bridge) return bridge.storeItem(text);
    queued.push(text);
    hook();
  }
  hook();
  document.addEventListener("DOMContentLoaded", hook);
  if (__TAKE_OVER__) {
    try {
      var old = window.localStorage;
      for (var n = 0; n < old.length; n++) {
        var key = old.key(n);
        var value = key === null ? null : old.getItem(key);
        if (value === null || items.has(key)) continue;
        items.set(key, value);
        send({ set: key, value: value });
      }
    } catch (e) {}
  }
  var store = {
    getItem: function (key) {
      key = String(key);
      return items.has(key) ? items.get(key) : null;
    },
    setItem: function (key, value) {
      key = String(key);
      value = String(value);
      items.set(key, value);
      send({ set: key, value: value });
    },
    removeItem: function (key) {
      key = String(key);
      if (items.delete(key)) send({ remove: key });
    },
    clear: function () {
      items.clear();
      send({ clear: true });
    },
    key: function (index) {
      var keys = Array.from(items.keys());
      return index >= 0 && index < keys.length ? keys[index] : null;
    },
    get length() {
      return items.size;
    },
  };
  Object.defineProperty(window, "localStorage", {
    configurable: true,
    enumerable: true,
    get: function () { return store; },
  });
})();
)JS";

// The search goes on behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// The store is reset first, so every early return leaves it empty and ready for use, with the
// take-over still on.
Result<> PageStore::load() {
  items_.clear();
  take_over_ = true;
  unsaved_ = false;
  auto text = store::read_text_blocking(file_);
  if (!text) return std::unexpected(text.error().message);
  // A missing file and a blank one are treated alike, as a first start and not as a failure.
  if (!*text || store::is_blank(**text)) return {};
  auto parsed = json::parse(**text, nullptr, false);
  // With exceptions off, text that does not parse gives a value that is no object, so the one test
  // covers it as well. {"a": "1"} and {} pass; {"a": 1} and [] do not.
  const bool texts = parsed.is_object() && std::ranges::all_of(parsed.items(), [](auto item) {
                       return item.value().is_string();
                     });
  if (!texts) {
    // Kept for the user, never silently replaced by what the page has now.
    const fs::path copy = file_.string() + ".damaged";
    // The file itself stays where it is until a later save() replaces it. If the copy cannot be
    // written, that reason is added to the answer.
    auto kept = store::write_atomic_blocking(copy, **text);
    std::string why = store::with_parse_context(file_, "not a JSON object of texts");
    if (!kept) why += " (" + kept.error().text + ")";
    return std::unexpected(why);
  }
  for (auto& [key, value] : parsed.items()) items_.emplace(key, value.get<std::string>());
  // Reached for {} too: a file that was read, even one without items, means the old local storage
  // is not consulted again.
  take_over_ = false;
  return {};
}

// The forms are tried in the order set, remove, clear, and the first match wins, so an object with
// both a valid "set" and a "remove" only sets. {"set": "a", "value": 1} does not match the first
// form, because the value must be a text. A refused change leaves items and flags as they were.
Result<> PageStore::apply(std::string_view change) {
  auto parsed = json::parse(change, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(std::string("not a change of the page's items"));
  if (parsed.contains("set") && parsed["set"].is_string() && parsed.contains("value") &&
      parsed["value"].is_string()) {
    items_[parsed["set"].get<std::string>()] = parsed["value"].get<std::string>();
  } else if (parsed.contains("remove") && parsed["remove"].is_string()) {
    // Removing a key that is not there is accepted as well, and still counts as a change to be
    // saved.
    items_.erase(parsed["remove"].get<std::string>());
  } else if (parsed.value("clear", false) == true) {
    items_.clear();
  } else {
    return std::unexpected(std::string("not a change of the page's items"));
  }
  unsaved_ = true;
  // A page that sends changes has taken over what it was going to.
  take_over_ = false;
  return {};
}

std::string PageStore::page_script() const {
  json object = json::object();
  for (const auto& [key, value] : items_) object[key] = value;
  std::string script = kScript;
  // The items last: their texts may hold anything.
  replace_all(script, "__TAKE_OVER__", take_over_ ? "true" : "false");
  // An item whose text is "__TAKE_OVER__" stays as it is, because that placeholder was already
  // dealt with. The replace handler puts U+FFFD for invalid UTF-8, where dump() would otherwise
  // throw.
  replace_all(script, "__ITEMS__", object.dump(-1, ' ', false, json::error_handler_t::replace));
  return script;
}

Result<> PageStore::save() {
  if (!unsaved_) return {};
  json object = json::object();
  for (const auto& [key, value] : items_) object[key] = value;
  auto written = store::write_atomic_blocking(
      file_, object.dump(2, ' ', false, json::error_handler_t::replace), store::Durability::Synced);
  if (!written) return std::unexpected(written.error());
  // Cleared only after a successful write, so that after a failure the next save() tries again.
  unsaved_ = false;
  return {};
}

}  // namespace nolm::desktop
