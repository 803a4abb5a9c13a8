/*
 * Turns a CLI11 option tree into text: the help of one command, a bash completion script or a roff
 * manual page. CommandHelp walks down the tree by name, while BashCompletion and ManPage recurse
 * through it and collect their output in one string stream. Help text comes from the tree's own
 * formatter through HelpOf, and what goes into the manual from the tree passes through Roff first.
 * The tree is only read, so the caller must have added its options and subcommands before asking.
 */
#include "help_text.h"

#include <optional>
#include <sstream>

#include "exit_codes.h"

namespace vornu::cli {

namespace {

// The filter that accepts everything matters: without an argument, get_subcommands gives only the
// subcommands seen on the command line. Returns null when no direct child answers to the name;
// deeper levels are the caller's loop.
const CLI::App* Subcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

// Asks the formatter directly: App::help would follow a parsed subcommand
// (`help` itself) instead of describing the one asked for.
std::string HelpOf(const CLI::App& command, const std::string& full_name) {
  // full_name goes into the usage line, so a nested command shows its whole path, "vornu add
  // clean", instead of its last word.
  return command.get_formatter()->make_help(&command, full_name, CLI::AppFormatMode::Normal);
}

// Text as roff shows it verbatim: backslashes and hyphens escaped, no line
// taken for a request.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // A dot or an apostrophe that opens a line would start a roff request; the zero-width \&
    // before it keeps it text. line_start begins as true because the text itself is placed at the
    // start of a line: ".log" becomes "\&.log", while "a.log" stays as it is.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one .SS section per subcommand, each parent before its children, so "vornu add" comes
// before "vornu add clean". The help stands between .nf and .fi to keep its columns. The .fi is a
// request only at the start of a line, so the help text has to end in a newline.
void AddCommands(std::ostringstream& page, const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::string full_name = name + " " + sub->get_name();
    page << ".SS \"" << Roff(full_name) << "\"\n.nf\n" << Roff(HelpOf(*sub, full_name)) << ".fi\n";
    AddCommands(page, *sub, full_name);
  }
}

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The long flags of a command that people type (hidden ones left out).
std::string FlagWords(const CLI::App& command) {
  std::string words;
  for (const CLI::Option* option : command.get_options()) {
    // An empty group is how CLI11 marks a hidden option. Options without a long name, such as
    // positionals, add nothing below.
    if (option->get_group().empty()) continue;
    for (const std::string& name : option->get_lnames()) words += " --" + name;
  }
  return words;
}

// One case of the word lists per command: its subcommands, then its flags.
void AddCompletionCases(std::ostringstream& script, const CLI::App& command,
                        const std::string& path) {
  // Every word gets a blank in front, so for the path "add" the list reads " clean backup". The
  // script relies on blanks around words when it looks for a whole one.
  std::string subcommands;
  for (const CLI::App* sub : Subcommands(command)) subcommands += " " + sub->get_name();
  script << "    \"" << path << "\") subcommands=\"" << subcommands << "\"; flags=\""
         << FlagWords(command) << "\" ;;\n";
  for (const CLI::App* sub : Subcommands(command)) {
    AddCompletionCases(script, *sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
  }
}

}  // namespace

// The script has two functions. The _words one maps a command path to its subcommands and flags,
// and sets them in the caller's local variables, which bash lets a called function do. The other
// walks the words before the cursor: for "vornu add clean --" the path grows from "" to "add" to
// "add clean", and the flags of that last path are offered. Words that name no subcommand leave
// the path alone. Where a command has no subcommands, file names are completed.
std::string BashCompletion(const CLI::App& app) {
  const std::string name = app.get_name();
  std::ostringstream script;
  script << "# bash completion of " << name << ", written by `" << name
         << " help --completion` from the command's own tables.\n"
         << "_" << name << "_words() {\n"
         << "  case \"$1\" in\n";
  // The root command is filed under the empty path, which the script asks for before it looks at
  // the first word.
  AddCompletionCases(script, app, "");
  script << "  esac\n}\n"
         << "_" << name << "() {\n"
         << "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" subcommands flags i\n"
         << "  _" << name << "_words \"\"\n"
         << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         << "    case \" $subcommands \" in\n"
         << "      *\" ${COMP_WORDS[i]} \"*)\n"
         << "        path=\"${path:+$path }${COMP_WORDS[i]}\"\n"
         << "        _" << name << "_words \"$path\" ;;\n"
         << "    esac\n"
         << "  done\n"
         << "  if [[ $cur == -* ]]; then\n"
         << "    mapfile -t COMPREPLY < <(compgen -W \"$flags\" -- \"$cur\")\n"
         << "  elif [[ -n $subcommands ]]; then\n"
         << "    mapfile -t COMPREPLY < <(compgen -W \"$subcommands\" -- \"$cur\")\n"
         << "  else\n"
         << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         << "  fi\n"
         << "}\n"
         << "complete -F _" << name << " " << name << "\n";
  return script.str();
}

std::optional<std::string> CommandHelp(const CLI::App& app, const std::vector<std::string>& path) {
  const CLI::App* command = &app;
  std::string full_name = app.get_name();
  for (const std::string& name : path) {
    command = Subcommand(*command, name);
    // Must come before full_name is extended, which reads through the pointer. One unknown word
    // anywhere in the path makes the whole request fail.
    if (command == nullptr) return std::nullopt;
    full_name += " " + command->get_name();
  }
  return HelpOf(*command, full_name);
}

std::string ManPage(const CLI::App& app, const std::string& version) {
  const std::string name = app.get_name();
  std::ostringstream page;
  // The literal parts carry their roff escapes already; only text from the tree and the version
  // goes through Roff, and passing a literal through it would print its escapes. The date field of
  // .TH is left empty, so the page depends on nothing but app and version.
  page << ".TH VORNU 1 \"\" \"" << Roff(name + " " + version) << "\" \"User Commands\"\n"
       << ".SH NAME\n"
       << name << " \\- scheduled cleanup and backup of files\n"
       << ".SH SYNOPSIS\n"
       << ".B " << name << "\n.I command\n[options]\n"
       << ".SH DESCRIPTION\n"
       << "\\fB" << name << " serve\\fR hosts the module as a service in a working directory: "
       << "it keeps the rule file in data/vornu.dat, runs the scheduler, serves the other "
       << "commands on the socket data/vornu.sock, stops cleanly on SIGINT or SIGTERM and "
       << "reads its configuration again on SIGHUP. "
       << "Every other command is a client of a running service.\n"
       << ".SH ACCESS\n"
       << "Root and the service's own user may use every command. A member of the socket's "
       << "group (\\fB--socket-group\\fR) may only read: status, list, show, watch, plan of a "
          "stored rule. The "
       << "[access] section of the configuration may grant more: \\fBchange_groups\\fR "
       << "names groups (by name or number) whose members may also change rules and run "
       << "jobs, and \\fBpaths\\fR the directories below which their rule paths, backup "
       << "sources and targets and restore targets must lie, resolved without following "
       << "links. A TCP endpoint admits only holders of its token, with every right.\n"
       << ".PP\n.nf\n"
       << Roff(HelpOf(app, name)) << ".fi\n"
       << ".SH COMMANDS\n";
  AddCommands(page, app, name);
  // Back to fixed text after the tree walk. The numbers under EXIT STATUS are printed from the
  // constants in exit_codes.h, but their descriptions are written here and have to be changed by
  // hand together with them.
  page << ".SH ENVIRONMENT\n"
       << ".TP\n.B VORNU_DIR\nthe service's directory for client commands (default: .)\n"
       << ".TP\n.B VORNU_CONFIG\nthe configuration file (default: vornu.ini in the current "
          "directory)\n"
       << ".TP\n.B VORNU_TRACE\nthe trace log (default: log/vornu.log below the current "
          "directory)\n"
       << ".TP\n.B VORNU_LIBRARY_DIR\na folder searched first for the host libraries\n"
       << ".TP\n.BR LC_ALL ,\\~ LC_MESSAGES ,\\~ LANG\nthe first that is set decides the "
          "language of the module's messages: as the module writes them (Chinese) for a zh_* "
          "locale, English otherwise\n"
       << ".SH FILES\n"
       << ".TP\n.I /etc/vornu/vornu.ini\nconfiguration of the packaged service\n"
       << ".TP\n.I /var/lib/vornu/data/vornu.dat\nits rule file\n"
       << ".TP\n.I /var/lib/vornu/data/vornu.sock\nits control socket, for root and the "
          "vornu group\n"
       << ".TP\n.I /var/log/vornu/vornu.log\nits trace log, in UTF-8\n"
       << ".SH EXIT STATUS\n"
       << "The same for every command; run, backup and restore tell how their job ended.\n"
       << ".TP\n.B " << kExitDone << "\ndone\n"
       << ".TP\n.B " << kExitFailed << "\nrefused, or the job failed\n"
       << ".TP\n.B " << kExitUsage << "\na bad command line or an unknown command\n"
       << ".TP\n.B " << kExitProblems << "\ndone, with skipped or failed items\n"
       << ".TP\n.B " << kExitUnreachable << "\nno service answered, or it went away\n"
       << ".TP\n.B " << kExitInterrupted << "\nthe job was interrupted (Ctrl-C stops it)\n"
       << ".SH EXAMPLES\n"
       << ".nf\n"
       << name << " add clean \\-\\-path /var/log/app \\-\\-ext .log \\-\\-older-than 7d "
       << "\\-\\-at 03:00\n"
       << name << " add backup \\-\\-source /srv/data \\-\\-target /backup "
       << "\\-\\-every 1d \\-\\-keep-days 30 \\-\\-desc data\n"
       << name << " run 1 \\-v\n"
       << name << " backup /srv/data /backup/now.bkp \\-\\-json\n"
       << name << " watch\n"
       << ".fi\n"
       << ".SH SEE ALSO\n"
       << ".BR systemctl (1)\n";
  return page.str();
}

}  // namespace vornu::cli
