// The bash completion script, written from the command's own options so that
// it cannot drift from them (the build installs its output).
#include <sstream>

#include "Cli.h"

namespace portolan::cli {
namespace {

// Values that name a file complete as file names; other values are left to the user.
bool TakesFileName(const CLI::Option &O) {
  // The type name is the placeholder that the subcommands set with type_name, so renaming one
  // there also changes how its value completes.
  const std::string T = O.get_type_name();
  return T == "IMAGE" || T == "LAYOUT" || T == "PROGRAM" || T.find("FILE") != std::string::npos;
}

// All is a plain space-separated list for compgen. In Valued and Files each name has a space
// before it, and BashCompletion adds one at the end, so a search for a name with a space on both
// sides finds whole names only.
struct OptionWords {
  std::string All, Valued, Files;
};

OptionWords WordsOf(const CLI::App &App) {
  OptionWords W;
  for (const CLI::Option *O : App.get_options()) {
    if (!O->nonpositional() || O->get_group().empty()) continue;  // positionals and hidden options
    std::vector<std::string> Names;
    for (const std::string &S : O->get_snames()) Names.push_back("-" + S);
    for (const std::string &L : O->get_lnames()) Names.push_back("--" + L);
    for (const std::string &N : Names) {
      W.All += (W.All.empty() ? "" : " ") + N;
      // A maximum of 0 marks a flag. Flags stay out of Valued, so the word after one is completed
      // normally instead of being taken for its value.
      if (O->get_expected_max() != 0) W.Valued += " " + N;
      if (O->get_expected_max() != 0 && TakesFileName(*O)) W.Files += " " + N;
    }
  }
  return W;
}

}  // namespace

// The generated function takes the first word without a dash before the cursor as the subcommand,
// loads that subcommand's three lists, and then decides by the previous word. The word being typed
// is not examined in that search, so a half-typed subcommand still completes from the top-level
// list.
std::string BashCompletion(CLI::App &App) {
  std::ostringstream S;
  std::string Subs;
  // Passing an empty filter makes CLI11 return the registered subcommands; the overload without
  // arguments returns those that were parsed.
  for (const CLI::App *Sub : App.get_subcommands({})) Subs += (Subs.empty() ? "" : " ") + Sub->get_name();
  S << "# bash completion for portolan, written by `portolan --bash-completion`.\n"
       "_portolan() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= i\n"
       "  local opts= valued= files=\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    case ${COMP_WORDS[i]} in -*) ;; *) sub=${COMP_WORDS[i]}; break ;; esac\n"
       "  done\n"
       "  case $sub in\n"
       "    '') COMPREPLY=($(compgen -W '"
    << Subs << " " << WordsOf(App).All << "' -- \"$cur\")); return ;;\n";
  for (CLI::App *Sub : App.get_subcommands({})) {
    const OptionWords W = WordsOf(*Sub);
    // For boot this gives valued=' --timeout --qemu ' and files=' --qemu ', so file names are
    // offered after --qemu and nothing after --timeout.
    S << "    " << Sub->get_name() << ") opts='" << W.All << "' valued='" << W.Valued << " ' files='" << W.Files
      << " ' ;;\n";
  }
  S << "    *) return ;;\n"
       "  esac\n"
       "  if [[ $valued == *\" $prev \"* ]]; then\n"
       "    [[ $files == *\" $prev \"* ]] && COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "    return\n"
       "  fi\n"
       "  if [[ $cur == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
       "  else\n"
       "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "  fi\n"
       "}\n"
       "complete -o filenames -F _portolan portolan\n";
  return S.str();
}

}  // namespace portolan::cli
