/*
 * Turns the CLI11 command tree into a completion script for one shell. run_completion copies the
 * tree into plain CompletionCommand values, and completion_script picks the writer for the shell.
 * Each writer flattens the tree into nodes keyed by path and emits two parts: code that works out
 * which command the typed words name, then a branch per command with what it offers. The quoting
 * functions differ by shell, but they all pass the text through one_line first.
 */
#include "cli/completion.h"

#include <set>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/root.h"

namespace nolm::cli {

namespace {

// One command of the tree with the key that names its path ("nolm__machine__add").
struct Node {
  std::string key;
  // Points into the tree given to nodes_of, so that tree must outlive the nodes and stay unchanged
  // while they are used.
  const CompletionCommand* command;
};

// Walks depth first, a parent before its subcommands. Each key extends the parent's key, so nolm,
// machine, add gives nolm, nolm__machine and nolm__machine__add, and two subcommands with the same
// name under different parents keep different keys.
void flatten(const CompletionCommand& command, const std::string& key, std::vector<Node>& nodes) {
  nodes.push_back({key, &command});
  for (const auto& sub : command.subcommands) flatten(sub, key + "__" + sub.name, nodes);
}

std::vector<Node> nodes_of(const CompletionCommand& root) {
  std::vector<Node> nodes;
  flatten(root, root.name, nodes);
  return nodes;
}

// Line breaks become spaces and other control characters go: a script holds
// every text on one line.
std::string one_line(std::string_view text) {
  std::string line;
  for (char c : text) {
    // Compared as unsigned because plain char may be signed: the bytes of a UTF-8 sequence would
    // then be negative, fall below 0x20 and be dropped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      line += ' ';
    } else if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    }
  }
  return line;
}

// Single-quoted, in each shell's own form for a quote inside.
std::string sh_quote(std::string_view text) {
  // Nothing can be escaped inside single quotes in bash or zsh, so a quote closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : one_line(text)) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Inside fish's single quotes a backslash escapes only a quote or another backslash, so just these
// two get one: it's becomes 'it\'s'.
std::string fish_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : one_line(text)) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Elvish and PowerShell double a quote; PowerShell also takes the curly
// single quotes for quotes.
std::string doubled_quote(std::string_view text, bool curly) {
  // A straight quote is written twice, so it's becomes 'it''s'. With `curly` set, the curly single
  // quotes are doubled the same way.
  std::string quoted = "'";
  const std::string line = one_line(text);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\'') {
      quoted += "''";
      continue;
    }
    // U+2018..U+201B: E2 80 98..9B.
    if (curly && i + 2 < line.size() && line[i] == '\xE2' && line[i + 1] == '\x80' &&
        static_cast<unsigned char>(line[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(line[i + 2]) <= 0x9B) {
      // Writes the three-byte character twice and skips its last two bytes; the loop steps over
      // the first. The i + 2 test above keeps a sequence cut short at the end of the text from
      // being read past it.
      quoted += line.substr(i, 3) + line.substr(i, 3);
      i += 2;
      continue;
    }
    quoted += line[i];
  }
  return quoted + "'";
}

// In a zsh description item "name:text", a colon of the name is escaped.
std::string zsh_item(std::string_view name, std::string_view text) {
  // Only the name is escaped, since the first unescaped colon is what ends it. The name a:b with
  // the text c: d gives a\:b:c: d before quoting. An empty text leaves the bare name, without a
  // colon.
  std::string item;
  for (char c : name) {
    if (c == ':' || c == '\\') item += '\\';
    item += c;
  }
  if (!text.empty()) item += ":" + std::string(text);
  return sh_quote(item);
}

std::string words_of(const std::vector<std::string>& values) {
  std::string words;
  for (const auto& v : values) {
    if (!words.empty()) words += ' ';
    words += v;
  }
  return words;
}

// The first positional that offers something: a command takes at most one
// value set or file argument in this tree.
const CompletionValue* offered_positional(const CompletionCommand& command) {
  for (const auto& p : command.positionals)
    if (p.path || !p.values.empty()) return &p;
  return nullptr;
}

// bash and zsh: the command path among the words before the one being
// completed, each word tried against one text of every path (a few lines
// load faster than a case per command).
std::string sh_walk(const std::vector<Node>& nodes, std::string_view first, std::string_view end,
                    std::string_view word) {
  // Every key has a space on both sides, so the script's search for " ${next} " matches whole keys
  // only: nolm__mach is not found inside nolm__machine.
  std::string known = " ";
  for (const auto& n : nodes) known += n.key + " ";
  // A word that leads to no known key leaves cmd as it was, so options and arguments between the
  // command words are passed over. For nolm draft ls, cmd goes from nolm to nolm__draft to
  // nolm__draft__ls. `end` is exclusive, which leaves out the word still being typed.
  return "    local known=" + sh_quote(known) + " next\n    for ((i = " + std::string(first) +
         "; i < " + std::string(end) + "; i++)); do\n        next=\"${cmd}__${" +
         std::string(word) +
         "}\"\n        [[ ${known} == *\" ${next} \"* ]] && cmd=${next}\n    done\n";
}

// bash and zsh: after an option that takes a value, its values or files.
template <class Offer>
std::string sh_value_cases(const CompletionCommand& c, Offer offer) {
  std::string s;
  // `offer` turns a CompletionValue into the shell command that offers it. The emitted code reads
  // ${prev}, so the caller must have set that variable before this text runs.
  for (const auto& o : c.options) {
    if (!o.takes_value) continue;
    std::string pattern = sh_quote(o.name);
    if (!o.short_name.empty()) pattern += "|" + sh_quote(o.short_name);
    s += "                " + pattern + ")\n";
    if (o.value.path || !o.value.values.empty())
      s += "                    " + offer(o.value) + "\n";
    // Returns even when there is nothing to offer, or the option's value would be completed with
    // the names of subcommands.
    s += "                    return 0 ;;\n";
  }
  // Nothing to offer after any option: no case at all.
  if (s.empty()) return s;
  return "            case \"${prev}\" in\n" + s + "            esac\n";
}

// ------------------------------------------------------------ bash

// " a b c ", or "" for none: a word is then found with *" ${word} "*.
std::string spaced(const std::vector<std::string>& words) {
  return words.empty() ? std::string() : " " + words_of(words) + " ";
}

// One line per command that sets what it offers, rather than a case per
// option: bash parses long strings much faster than many commands.
std::string bash_function(const CompletionCommand& root) {
  const auto nodes = nodes_of(root);
  std::string s;
  // The root's name goes unquoted into function names here and in the zsh and fish scripts, so it
  // has to be a plain word.
  s += "_" + root.name + "() {\n";
  s += "    local cur prev cmd i\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    cmd=" + sh_quote(root.name) + "\n";
  // COMP_WORDS counts from 0 and holds the program itself there, so the walk starts at 1 and stops
  // before the word at COMP_CWORD.
  s += sh_walk(nodes, "1", "COMP_CWORD", "COMP_WORDS[i]");
  // quiet: options whose value nothing is offered for; files: options and
  // positionals taking a file.
  s += "    local opts='' words='' quiet='' files='' file_arg=''\n";
  s += "    case \"${cmd}\" in\n";
  for (const auto& n : nodes) {
    const auto& c = *n.command;
    // An option that takes a value ends up in exactly one place: files for a path, quiet when
    // nothing is known about the value, or its own case in `sets` when the values are a fixed set.
    // Its short name goes wherever the long one goes.
    std::vector<std::string> opts, quiet, files;
    std::string sets;
    for (const auto& o : c.options) {
      opts.push_back(o.name);
      if (!o.short_name.empty()) opts.push_back(o.short_name);
      if (!o.takes_value) continue;
      std::vector<std::string> names{o.name};
      if (!o.short_name.empty()) names.push_back(o.short_name);
      if (o.value.path) {
        files.insert(files.end(), names.begin(), names.end());
      } else if (o.value.values.empty()) {
        quiet.insert(quiet.end(), names.begin(), names.end());
      } else {
        std::string pattern = sh_quote(o.name);
        if (!o.short_name.empty()) pattern += "|" + sh_quote(o.short_name);
        sets += " " + pattern + ") COMPREPLY=($(compgen -W " + sh_quote(words_of(o.value.values)) +
                " -- \"${cur}\")); return 0 ;;";
      }
    }
    std::vector<std::string> words;
    for (const auto& sub : c.subcommands) words.push_back(sub.name);
    const auto* p = offered_positional(c);
    // A positional with a value set replaces the subcommand names. For `completion`, words becomes
    // bash elvish fish powershell zsh.
    if (p && !p->path) words = p->values;
    // The branch only assigns variables, and the shared code after the case acts on them. For
    // `draft ls`, the PROJECT value of --project gives files=' --project '. A branch with
    // fixed-set options also holds an inner case, which replies and returns at once.
    s += "        " + sh_quote(n.key) + ") opts=" + sh_quote(words_of(opts)) +
         " words=" + sh_quote(words_of(words));
    if (!quiet.empty()) s += " quiet=" + sh_quote(spaced(quiet));
    if (!files.empty()) s += " files=" + sh_quote(spaced(files));
    if (p && p->path) s += " file_arg=1";
    if (!sets.empty()) s += "\n            case \"${prev}\" in" + sets + " esac";
    s += " ;;\n";
  }
  s += "    esac\n";
  // The order of these tests matters. What the previous word expects comes first, so a value is
  // not taken for an option or a subcommand; then a leading dash asks for options, then a file
  // positional, and plain words come last.
  s += "    if [[ ${files} == *\" ${prev} \"* ]]; then\n";
  s += "        COMPREPLY=($(compgen -f -- \"${cur}\"))\n";
  s += "    elif [[ ${quiet} == *\" ${prev} \"* ]]; then\n";
  // Leaves COMPREPLY empty, so no subcommand is offered as the option's value. What happens next
  // is up to the bashdefault and default fallbacks set at registration.
  s += "        :\n";
  s += "    elif [[ ${cur} == -* ]]; then\n";
  s += "        COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n";
  s += "    elif [[ -n ${file_arg} ]]; then\n";
  s += "        COMPREPLY=($(compgen -f -- \"${cur}\"))\n";
  s += "    else\n";
  s += "        COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n";
  s += "    fi\n";
  s += "    return 0\n";
  s += "}\n";
  return s;
}

// Sourcing is paid at every interactive start: it reads the completion
// function as the text of a here-document, which bash reads far faster than
// it parses code, and the first completion defines it.
std::string bash_script(const CompletionCommand& root) {
  const std::string fn = "_" + root.name;
  const std::string function = bash_function(root);
  // No line of the function is this: each is indented, a brace or its head.
  const std::string end = fn + "_function_";
  std::string s;
  // This first version of the function replaces itself: the eval defines the real one under the
  // same name, and the call after it passes on the arguments of the first completion. Later
  // completions reach the real function directly.
  s += fn + "() {\n";
  s += "    local definition\n";
  // -N reads the pipe in blocks, where -d would read it a byte at a time.
  s += "    IFS= read -r -N " + std::to_string(function.size()) + " definition <<'" + end +
       "' || :\n";
  // The here-document's delimiter is quoted, so bash expands nothing in this text and ${cur} and
  // the like reach the eval as written. The length given to read above is taken from this same
  // string, so the two have to stay in step.
  s += function;
  s += end + "\n";
  s += "    eval \"${definition}\"\n";
  s += "    " + fn + " \"$@\"\n";
  s += "}\n\n";
  // The nosort option exists from bash 4.4 on, and an older bash would refuse the whole complete
  // command. 4.4 passes the first half of the test, 5.0 the second, and 4.3 neither.
  s += "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || "
       "\"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n";
  s += "    complete -F " + fn + " -o nosort -o bashdefault -o default " + root.name + "\n";
  s += "else\n";
  s += "    complete -F " + fn + " -o bashdefault -o default " + root.name + "\n";
  s += "fi\n";
  return s;
}

// ------------------------------------------------------------ zsh

std::string zsh_script(const CompletionCommand& root) {
  const auto nodes = nodes_of(root);
  const std::string fn = "_" + root.name;
  std::string s;
  s += "#compdef " + root.name + "\n\n";
  s += fn + "() {\n";
  s += "    local cmd=" + sh_quote(root.name) + " i\n";
  // The words array of zsh counts from 1 and holds the program itself there, so the walk starts at
  // 2. CURRENT is the index of the word being completed.
  s += sh_walk(nodes, "2", "CURRENT", "words[i]");
  s += "    local prev=\"${words[CURRENT-1]}\" cur=\"${words[CURRENT]}\"\n";
  s += "    local -a opts subs\n";
  s += "    case \"${cmd}\" in\n";
  for (const auto& n : nodes) {
    const auto& c = *n.command;
    s += "        " + sh_quote(n.key) + ")\n";
    // These cases return before opts and subs are filled, so after an option that takes a value
    // nothing else is offered.
    s += sh_value_cases(c, [](const CompletionValue& v) {
      return v.path ? std::string("_files") : "compadd -- " + words_of(v.values);
    });
    s += "            opts=(";
    for (const auto& o : c.options) {
      s += " " + zsh_item(o.name, one_line(o.help));
      if (!o.short_name.empty()) s += " " + zsh_item(o.short_name, one_line(o.help));
    }
    s += " )\n";
    s += "            subs=(";
    for (const auto& sub : c.subcommands) s += " " + zsh_item(sub.name, one_line(sub.about));
    s += " )\n";
    // Returns for any word without a leading dash, so a command with such a positional never lists
    // its subcommands, as in bash. A word starting with a dash goes on to the options below.
    if (const auto* p = offered_positional(c)) {
      s += "            if [[ ${cur} != -* ]]; then\n";
      if (p->path) {
        s += "                _files\n";
      } else {
        s += "                compadd -- " + words_of(p->values) + "\n";
      }
      s += "                return 0\n";
      s += "            fi\n";
    }
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ ${cur} == -* ]]; then\n";
  s += "        _describe -t options option opts\n";
  s += "    else\n";
  s += "        _describe -t commands command subs\n";
  s += "    fi\n";
  s += "}\n\n";
  // When zsh autoloads the file from its function path, the file runs as the body of the function,
  // so the new definition has to be called for this first completion. When the file is sourced
  // instead, the function is only registered.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + root.name + "\n";
  s += "fi\n";
  return s;
}

// ------------------------------------------------------------ fish

std::string fish_script(const CompletionCommand& root) {
  const auto nodes = nodes_of(root);
  const std::string path_fn = "__fish_" + root.name + "_path";
  std::string s;
  s += "function " + path_fn + "\n";
  // Prints the key of the command typed so far. The tokens stop before the word at the cursor, and
  // the first one, the program, is dropped. Each case pairs the current key with the next word:
  // nolm,draft sets nolm__draft, and a word without a case changes nothing.
  s += "    set -l cmd " + fish_quote(root.name) + "\n";
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -e tokens[1]\n";
  s += "    for word in $tokens\n";
  s += "        switch \"$cmd,$word\"\n";
  for (const auto& n : nodes) {
    for (const auto& sub : n.command->subcommands) {
      // A case pattern takes * and ? as wildcards: names are escaped.
      std::string pattern = n.key + "," + sub.name;
      // Both escapes are needed: the name a* becomes a\* for the pattern, fish_quote doubles the
      // backslash to write it, and fish reads back a\*, a literal star.
      std::string escaped;
      for (char ch : pattern) {
        if (ch == '*' || ch == '?') escaped += '\\';
        escaped += ch;
      }
      s += "            case " + fish_quote(escaped) + "\n";
      s += "                set cmd " + fish_quote(n.key + "__" + sub.name) + "\n";
    }
  }
  s += "        end\n";
  s += "    end\n";
  s += "    echo $cmd\n";
  s += "end\n\n";
  // Turns file names off for the whole command. The rules below bring them back with -F where a
  // file is expected.
  s += "complete -c " + root.name + " -f\n";
  for (const auto& n : nodes) {
    const auto& c = *n.command;
    // Each rule holds for one command only, through a condition such as test (__fish_nolm_path) =
    // nolm__draft__ls.
    const std::string when = " -n " + fish_quote("test (" + path_fn + ") = " + n.key);
    for (const auto& o : c.options) {
      std::string line = "complete -c " + root.name + when;
      // fish wants the bare names, so the dashes are cut off: one from the short name, two from
      // the long one. This relies on completion_command having put them there.
      if (!o.short_name.empty()) line += " -s " + fish_quote(o.short_name.substr(1));
      line += " -l " + fish_quote(o.name.substr(2));
      if (o.takes_value) line += " -r";
      if (o.value.path) line += " -F";
      if (!o.value.values.empty()) line += " -a " + fish_quote(words_of(o.value.values));
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      s += line + "\n";
    }
    for (const auto& sub : c.subcommands) {
      std::string line = "complete -c " + root.name + when + " -a " + fish_quote(sub.name);
      if (!sub.about.empty()) line += " -d " + fish_quote(sub.about);
      s += line + "\n";
    }
    if (const auto* p = offered_positional(c)) {
      s += "complete -c " + root.name + when +
           (p->path ? std::string(" -F") : " -a " + fish_quote(words_of(p->values))) + "\n";
    }
  }
  return s;
}

// ------------------------------------------------------------ elvish

std::string elvish_script(const CompletionCommand& root) {
  const auto nodes = nodes_of(root);
  auto q = [](std::string_view text) { return doubled_quote(text, false); };
  std::string s;
  s += "use builtin\n";
  s += "use str\n\n";
  s += "set edit:completion:arg-completer[" + root.name + "] = {|@words|\n";
  s += "    fn cand {|text desc|\n";
  s += "        edit:complex-candidate $text &display=$text' '$desc\n";
  s += "    }\n";
  s += "    var command = " + q(root.name) + "\n";
  // A map used as a set of the known keys, for the same walk as in the other shells.
  s += "    var known = [";
  for (const auto& n : nodes) s += "&" + q(n.key) + "=$true ";
  s += "]\n";
  // The range leaves out the program and the last word, which is the one being completed.
  s += "    for word $words[1..-1] {\n";
  s += "        var next = $command'__'$word\n";
  s += "        if (has-key $known $next) {\n";
  s += "            set command = $next\n";
  s += "        }\n";
  s += "    }\n";
  s += "    var completions = [\n";
  for (const auto& n : nodes) {
    const auto& c = *n.command;
    s += "        &" + q(n.key) + "= {\n";
    // Tracks whether the block has any content, so that a command with nothing to offer gets a nop
    // for its body.
    bool any = false;
    for (const auto& o : c.options) {
      s += "            cand " + q(o.name) + " " + q(o.help) + "\n";
      if (!o.short_name.empty())
        s += "            cand " + q(o.short_name) + " " + q(o.help) + "\n";
      any = true;
    }
    for (const auto& sub : c.subcommands) {
      s += "            cand " + q(sub.name) + " " + q(sub.about) + "\n";
      any = true;
    }
    if (const auto* p = offered_positional(c)) {
      if (p->path) {
        s += "            edit:complete-filename $words[-1]\n";
      } else {
        for (const auto& v : p->values) s += "            put " + q(v) + "\n";
      }
      any = true;
    }
    if (!any) s += "            nop\n";
    s += "        }\n";
  }
  s += "    ]\n";
  // The lookup finds a block for any line: command starts as the root's key and changes only to
  // keys in known, and each of those has a block above.
  s += "    $completions[$command]\n";
  s += "}\n";
  return s;
}

// ------------------------------------------------------------ powershell

std::string powershell_script(const CompletionCommand& root) {
  const auto nodes = nodes_of(root);
  auto q = [](std::string_view text) { return doubled_quote(text, true); };
  // Without a help text the word itself is the tooltip, because CompletionResult throws on an
  // empty one.
  auto result = [&q](std::string_view text, std::string_view kind, std::string_view help) {
    return "            [CompletionResult]::new(" + q(text) + ", " + q(text) +
           ", [CompletionResultType]::" + std::string(kind) + ", " + q(help.empty() ? text : help) +
           ")\n";
  };
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + q(root.name) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $commandElements = $commandAst.CommandElements\n";
  // Joins the program and the words after it with semicolons, as in nolm;draft;ls. Unlike the
  // walks of the other shells, it stops at the first word that starts with a dash, is not a bare
  // word or equals the word being completed.
  s += "    $command = @(\n";
  s += "        " + q(root.name) + "\n";
  s += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n";
  s += "            $element = $commandElements[$i]\n";
  s += "            if ($element -isnot [StringConstantExpressionAst] -or\n";
  s += "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n";
  s += "                $element.Value.StartsWith('-') -or\n";
  s += "                $element.Value -eq $wordToComplete) {\n";
  s += "                break\n";
  s += "            }\n";
  s += "            $element.Value\n";
  s += "        }) -join ';'\n\n";
  s += "    $completions = @(switch ($command) {\n";
  for (const auto& n : nodes) {
    const auto& c = *n.command;
    std::string key = n.key;
    // Brings the key into the form the script builds: nolm__draft__ls becomes nolm;draft;ls. One
    // character replaces two, so the search can go on right after it.
    for (size_t at = key.find("__"); at != std::string::npos; at = key.find("__", at + 1))
      key.replace(at, 2, ";");
    s += "        " + q(key) + " {\n";
    for (const auto& o : c.options) {
      s += result(o.name, "ParameterName", o.help);
      if (!o.short_name.empty()) s += result(o.short_name, "ParameterName", o.help);
    }
    for (const auto& sub : c.subcommands) s += result(sub.name, "ParameterValue", sub.about);
    // Only a value set is written out here; a file positional adds nothing to the list.
    if (const auto* p = offered_positional(c); p && !p->path) {
      for (const auto& v : p->values) s += result(v, "ParameterValue", v);
    }
    s += "            break\n";
    s += "        }\n";
  }
  s += "    })\n\n";
  // The blocks list all that a command offers, so the filter by the typed prefix happens here,
  // once for every command.
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

// Any name other than the first four gets the PowerShell script. On the command line the IsMember
// check in declare_completion lets only kCompletionShells through.
std::string completion_script(const CompletionCommand& root, std::string_view shell) {
  if (shell == "bash") return bash_script(root);
  if (shell == "zsh") return zsh_script(root);
  if (shell == "fish") return fish_script(root);
  if (shell == "elvish") return elvish_script(root);
  return powershell_script(root);
}

namespace {

// Arguments whose value names a file or folder, by their value name.
const std::set<std::string> kPathTypes = {"TOKEN_FILE", "PROJECT", "PATH", "FILE", "FILES", "DIR"};

// Works out what to offer from the declaration alone. The type name has to equal an entry of
// kPathTypes: the PROJECT of `draft new` is completed as a path, while its SESSION|REF is not.
CompletionValue completion_value(CLI::Option* opt) {
  CompletionValue value;
  value.path = kPathTypes.contains(opt->get_type_name());
  // A value set's validator describes itself as "{a,b,c}".
  for (int i = 0;; ++i) {
    CLI::Validator* validator = nullptr;
    // CLI11 throws OptionNotFound for an index past the last validator, and that is how the loop
    // ends.
    try {
      validator = opt->get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    std::string text = validator->get_description();
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') continue;
    text = text.substr(1, text.size() - 2);
    // Splits at the commas: "on,off" gives on from 0 to 2, then off from 3 to the end, after which
    // start is 7, past the size of 6.
    for (size_t start = 0; start <= text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      value.values.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return value;
}

// Copies one command and, by recursion, all below it into plain strings, so the result does not
// depend on the CLI11 objects.
CompletionCommand completion_command(CLI::App* app) {
  CompletionCommand command;
  command.name = app->get_name();
  command.about = app->get_description();
  for (CLI::Option* opt : app->get_options()) {
    // An empty group is how CLI11 hides an option from the help, and such an option is not
    // completed either.
    if (opt->get_group().empty()) continue;
    if (opt->get_positional()) {
      command.positionals.push_back(completion_value(opt));
      continue;
    }
    // An option with only a short name is left out, so every name kept here starts with two
    // dashes.
    if (opt->get_lnames().empty()) continue;
    CompletionOption o;
    o.name = "--" + opt->get_lnames().front();
    if (!opt->get_snames().empty()) o.short_name = "-" + opt->get_snames().front();
    o.help = opt->get_description();
    // A flag expects no values, so its minimum is 0. An option whose value may be left off counts
    // as a flag here too.
    o.takes_value = opt->get_expected_min() > 0;
    if (o.takes_value) o.value = completion_value(opt);
    command.options.push_back(std::move(o));
  }
  // The empty filter asks CLI11 for all subcommands; the overload without an argument gives only
  // those parsed from the line.
  for (CLI::App* sub : app->get_subcommands({}))
    command.subcommands.push_back(completion_command(sub));
  return command;
}

Result<void> run_completion(const std::string& shell) {
  CompletionCommand root;
  read_command_tree([&root](CLI::App& tree) { root = completion_command(&tree); });
  // The hidden top-level commands are completed without their texts; a
  // hidden command deeper down keeps its own.
  std::set<std::string> hidden;
  for (const auto& name : hidden_subcommand_names()) hidden.insert(name);
  // With the text cleared, zsh lists the bare name, fish writes no -d, and PowerShell repeats the
  // name as the tooltip. The bash script carries no texts in any case.
  for (auto& sub : root.subcommands)
    if (hidden.contains(sub.name)) sub.about.clear();
  out(completion_script(root, shell));
  return {};
}

}  // namespace

void declare_completion(Commands& commands) {
  commands.add({.path = "completion",
                .about = "Print a completion script for a shell: bash, zsh, fish, elvish or "
                         "powershell",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* shell = option(app, "shell", "The shell to complete for")
                                           ->type_name("SHELL")
                                           ->required()
                                           ->check(CLI::IsMember(kCompletionShells));
                  // Captures the option's pointer, not its value: at this point the line is not
                  // parsed yet. The app owns the option and must still exist when the runner is
                  // called.
                  return [=] { return run_completion(shell->as<std::string>()); };
                }});
}

}  // namespace nolm::cli
