// SPDX-License-Identifier: Apache-2.0
// The bash completion script, written from the command's own options so that
// it cannot drift from them (the build installs its output).
#include <sstream>

#include "Cli.h"
#include "foundation/Foundation.h"
#include "query/QuerySyntax.h"
#include "run/Run.h"

namespace portolan::cli {
namespace {

// The option's placeholder, without what CLI11 adds for its checks
// ("warning|error", not "warning|error:{warning,error}").
std::string Placeholder(const CLI::Option &O) {
  const std::string T = O.get_type_name();
  return T.substr(0, T.find(':'));
}

// A value that names a file: its placeholder, less any extension, is one of
// these (OUT, LAYOUT.json, FILE.svg).
bool TakesPath(const CLI::Option &O) {
  const std::string T = Placeholder(O).substr(0, Placeholder(O).find('.'));
  for (const char *Word : {"IMAGE", "LAYOUT", "OUT", "FILE", "PROGRAM", "NEW", "DIR"}) {
    if (T == Word) return true;
  }
  return false;
}

// The words of a fixed set of values, from a placeholder that lists them in
// lower case ("warning|error", "ia32|x64"); empty for any other option.
std::string FixedValues(const CLI::Option &O) {
  const std::string T = Placeholder(O);
  if (T.find('|') == std::string::npos ||
      T.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-|") != std::string::npos) {
    return {};
  }
  std::string Words = T;
  for (char &C : Words) C = C == '|' ? ' ' : C;
  return Words;
}

// The words a value begins with, each with its colon, for a placeholder that
// begins with such a word (SERVICE:N[:STATUS], run's --fail); empty for any other.
std::string LeadingWords(const CLI::Option &O) {
  std::string Words;
  if (O.get_type_name().rfind("SERVICE:", 0) == 0) {
    for (host::Service S : query::FaultableServices())
      Words += (Words.empty() ? "" : " ") + std::string(host::ServiceName(S)) + ":";
  }
  return Words;
}

// The option's names, as one bash case pattern ("-o|--output").
std::string Pattern(const CLI::Option &O) {
  std::string P;
  for (const std::string &S : O.get_snames()) P += (P.empty() ? "-" : "|-") + S;
  for (const std::string &L : O.get_lnames()) P += (P.empty() ? "--" : "|--") + L;
  return P;
}

std::vector<CLI::Option *> Shown(CLI::App &App) {
  std::vector<CLI::Option *> Options;
  for (CLI::Option *O : App.get_options()) {
    if (O->nonpositional() && !O->get_group().empty()) Options.push_back(O);  // not positionals, not hidden
  }
  return Options;
}

std::string AllNames(CLI::App &App) {
  std::string All;
  for (const CLI::Option *O : Shown(App)) {
    std::string P = Pattern(*O);
    for (char &C : P) C = C == '|' ? ' ' : C;
    All += (All.empty() ? "" : " ") + P;
  }
  return All;
}

// The case arm for the word after one of Sub's options: file names, the fixed
// values, or nothing (an address or a number is the user's to type).
std::string ValueArms(CLI::App &Sub) {
  std::string Paths, Free, Fixed;
  for (CLI::Option *O : Shown(Sub)) {
    if (O->get_expected_max() == 0) continue;  // a flag
    const std::string P = Pattern(*O);
    if (TakesPath(*O)) {
      Paths += (Paths.empty() ? "" : "|") + P;
    } else if (const std::string Words = FixedValues(*O); !Words.empty()) {
      Fixed += "        " + P + ") COMPREPLY=($(compgen -W '" + Words + "' -- \"$cur\")); return ;;\n";
    } else if (const std::string Leading = LeadingWords(*O); !Leading.empty()) {
      // The colon ends the word, so no space after it.
      Fixed += "        " + P + ") COMPREPLY=($(compgen -W '" + Leading +
               "' -- \"$cur\")); compopt -o nospace 2>/dev/null; return 0 ;;\n";
    } else {
      Free += (Free.empty() ? "" : "|") + P;
    }
  }
  std::string Arms = Fixed;
  if (!Paths.empty()) Arms += "        " + Paths + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!Free.empty()) Arms += "        " + Free + ") return ;;\n";
  return Arms;
}

}  // namespace

std::string BashCompletion(CLI::App &App) {
  std::ostringstream S;
  std::string Subs;
  for (const CLI::App *Sub : App.get_subcommands({})) Subs += (Subs.empty() ? "" : " ") + Sub->get_name();
  // "--fail-on=wa" reaches the function as three words: bash breaks at "=".
  S << "# bash completion for portolan, written by `portolan --bash-completion`.\n"
       "_portolan() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= opts= i\n"
       "  if [[ $cur == = ]]; then\n"
       "    cur=\n"
       "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
       "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
       "  fi\n"
       // Bash breaks "CreateHob:3" at the colon too: what follows one (a call
       // number, a size) is the user's to type.
       "  [[ $prev == : || $cur == *:* ]] && return 0\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    case ${COMP_WORDS[i]} in -*|=) ;; *) sub=${COMP_WORDS[i]}; break ;; esac\n"
       "  done\n"
       "  case $sub in\n"
       "    '') COMPREPLY=($(compgen -W '"
    << Subs << " " << AllNames(App) << "' -- \"$cur\")); return ;;\n";
  for (CLI::App *Sub : App.get_subcommands({})) {
    S << "    " << Sub->get_name() << ")\n"
      << "      opts='" << AllNames(*Sub) << "'\n"
      << "      case $prev in\n"
      << ValueArms(*Sub) << "      esac ;;\n";
  }
  S << "    *) return ;;\n"
       "  esac\n"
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
