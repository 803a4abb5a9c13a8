// vornu: hosts the module as a service (`vornu serve`) and drives a running
// service as its client.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive_inspect.h"
#include "client_commands.h"
#include "client_dir.h"
#include "console.h"
#include "exit_codes.h"
#include "help_text.h"
#include "host_system.h"
#include "rule_flags.h"
#include "service.h"
#include "service_dir.h"
#include "service_manager.h"

namespace {

using vornu::cli::Connection;
using vornu::cli::RuleFlags;

// Binds the options of a rule to the fields of f, which CLI11 keeps by reference, so f must
// outlive the parse. clean and backup choose the options of each kind, and both may be set at once
// because the two blocks share no name: CLI11 throws when a name is added twice to one command,
// and main builds its tree outside any try block.
void AddRuleFlags(CLI::App* command, RuleFlags& f, bool clean, bool backup) {
  command->add_option("--desc", f.desc, "description (backup rules: first part of archive names)");
  command->add_option("--every", f.every, "run every 15m, 2h, 1d ...");
  command->add_option("--at", f.at, "run at a time of day, HH:MM");
  command->add_option("--day", f.day, "with --at: only on this day of the month (1-31)");
  command->add_option("--weekdays", f.weekdays,
                      "with --at: only on these days (mon,fri or weekdays)");
  if (clean) {
    command->add_option("--path", f.path, "the directory to clean");
    command->add_option("--ext", f.ext, "name fragments, e.g. .log,.tmp");
    command->add_option("--older-than", f.older_than, "files older than 7d, 2w ...");
    command->add_option("--size", f.size, "size range, e.g. 10K..20M");
    command->add_option("--modified", f.modified, "modified between, e.g. 2024-01-01..2024-12-31");
    command->add_option("--time", f.time, "modified at a time of day between, e.g. 08:00..18:00");
    command->add_option("--min-free", f.min_free,
                        "free space oldest first below this share, up to the second: 10%:20%");
    command->add_option("--free-scope", f.free_scope,
                        "what freeing space may delete: filtered (default: files the filters "
                        "but age select) or any file");
    command->add_flag("--keep-empty-dirs", f.keep_empty_dirs, "keep empty directories");
    command->add_flag("--remove-empty-dirs", f.remove_empty_dirs,
                      "remove empty directories (the default)");
  }
  if (backup) {
    command->add_option("--source", f.source, "the file or directory to back up");
    command->add_option("--target", f.target, "the directory that receives the archives");
    command->add_option("--keep-days", f.keep_days,
                        "delete archives older than N days (0: keep all)");
    command->add_option("--keep-last", f.keep_last, "never delete the N newest archives");
    command->add_flag("--own-archives", f.own_archives,
                      "retention deletes only this rule's own archives (the default)");
    command->add_flag("--any-bkp-names", f.any_bkp_names,
                      "retention deletes every old name holding .bkp in the target");
  }
  command->add_option("--exclude", f.exclude,
                      "never delete or archive what matches (a name glob, or a path glob "
                      "below the rule's directory); repeatable");
  command->add_flag("--disabled", f.disabled, "store the rule disabled");
}

// The command a user named that does not exist ("frob", "add frob"), found
// before parsing: the parser would only say that a subcommand is required.
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  // Follows the arguments down the tree for as long as they name subcommands. For "add frob" it
  // steps from the root to add, finds no frob there and returns "add frob". A nullopt means only
  // that nothing was found here; the parser still judges the line.
  CLI::App* at = &app;
  std::string named;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Stops at the first flag, since the word after it may be its value, and at a command without
    // subcommands, whose further words are positionals such as an ID or a path. The empty filter
    // lists all subcommands, not just parsed ones.
    if (arg.starts_with("-") || at->get_subcommands({}).empty()) return std::nullopt;
    named += (named.empty() ? "" : " ") + arg;
    try {
      at = at->get_subcommand(arg);
    } catch (const CLI::OptionNotFound&) {
      return named;
    }
  }
  return std::nullopt;
}

std::string DefaultDir() {
  // Environment treats an empty variable as unset, so an empty VORNU_DIR reaches ClientDir as
  // null, just like a missing one. The optional has to stay alive through the call, because
  // ClientDir gets a pointer into its string.
  const std::optional<std::string> dir = vornu::cli::Environment("VORNU_DIR");
  return vornu::cli::ClientDir(
      dir ? dir->c_str() : nullptr,
      vornu::cli::Environment("VORNU_CONFIG").value_or(VORNU_PACKAGED_CONFIG), VORNU_PACKAGED_DIR);
}

// The service's lines, when no console takes them, appended to
// DIR/log/service.log.
std::function<void(const std::string&)> ServiceLogFile(const std::string& dir) {
  std::filesystem::path file = vornu::cli::PathOfUtf8(dir) / "log";
  std::error_code ignored;
  // A failure here is not reported. If the file cannot be opened either, writes to the stream do
  // nothing and the service still runs, without this log.
  std::filesystem::create_directories(file, ignored);
  file /= "service.log";
  // The stream and its mutex are shared because a std::function can be copied: every copy then
  // writes to the same open file under the same lock. Binary mode keeps the newlines as they are
  // on Windows, and app mode keeps the lines of earlier runs.
  auto out = std::make_shared<std::ofstream>(file, std::ios::app | std::ios::binary);
  auto mutex = std::make_shared<std::mutex>();
  // Each line is flushed while the lock is held, so lines from different threads do not mix and
  // the last one is in the file even if the process ends abruptly.
  return [out, mutex](const std::string& line) {
    std::lock_guard<std::mutex> hold(*mutex);
    *out << line << std::flush;
  };
}

// `vornu service run`: what the service manager starts.
int RunAsService(const vornu::cli::ServiceInstall& install) {
  // The callback below holds options by reference, so it may be called only while
  // RunUnderServiceManager has not returned.
  vornu::cli::ServeOptions options;
  options.dir = install.dir;
  options.listen = install.listen;
  options.token_file = install.token_file;
  options.output = ServiceLogFile(install.dir);
  return vornu::cli::RunUnderServiceManager(
      install.name, [&options](const std::function<void()>& ready) {
        // Set before RunService starts, so that the service can tell the manager when it is ready.
        options.on_ready = ready;
        // Caught inside the callback, so that a failed start ends as a line in the service log and
        // an exit code instead of an exception passing through the service manager's code.
        try {
          return vornu::cli::RunService(options);
        } catch (const std::exception& error) {
          options.output(std::string("<3>") + error.what() + "\n");
          return vornu::cli::kExitFailed;
        }
      });
}

}  // namespace

// Works in fixed steps: convert the arguments, build the whole option tree, look for an unknown
// command, parse, answer help, then call the one function that belongs to the parsed command. The
// tree is built even for help, because the help, the completion script and the manual page are
// read from it.
int main(int argc, char** argv_as_given) {
  // Every text inside is UTF-8, the arguments too.
  std::vector<std::string> arguments = vornu::cli::Utf8Arguments(argc, argv_as_given);
  // These point into the strings of arguments, so that vector must not change from here on. argv
  // gets exactly argc entries and no closing null pointer; loops over it have to count.
  std::vector<char*> argument_pointers;
  for (std::string& argument : arguments) argument_pointers.push_back(argument.data());
  argc = static_cast<int>(argument_pointers.size());
  char** argv = argument_pointers.data();

  // The second text is the app's name. It starts the usage lines and also names the functions in
  // the completion script.
  CLI::App app{"vornu: scheduled cleanup and backup of files", "vornu"};
  // Exactly one command per call, so the commands below can share the variables their options
  // write to.
  app.require_subcommand(1);
  app.set_version_flag("--version", "vornu " VORNU_VERSION);

  Connection connection;
  // Holds the default until a --dir overwrites it; the parser writes to it only when the option is
  // given.
  std::string dir = DefaultDir();
  std::string endpoint;
  // For commands that talk to a running service. They all write to the same dir, endpoint and
  // connection, whichever of them is parsed.
  auto add_connection_options = [&](CLI::App* command, bool json) {
    command->add_option("--dir", dir,
                        "the service's directory (default: $VORNU_DIR, [client] dir= of the "
                        "configuration, ., or the packaged service's)");
    command->add_option("--endpoint", endpoint, vornu::cli::EndpointHelp());
    command->add_option("--token-file", connection.token_file, "token file for a tcp endpoint");
    if (json) command->add_flag("--json", connection.json, "machine-readable output");
  };
  // run, backup, restore and watch: events as JSON lines, or every item.
  auto add_job_options = [&](CLI::App* command) {
    // Passes false because --json is added next with a text of its own; adding the same name twice
    // to a command would throw.
    add_connection_options(command, false);
    command->add_flag("--json", connection.json,
                      "one JSON object per event and line (sizes in bytes, ISO 8601 times)");
    command->add_flag("-v,--verbose", connection.verbose,
                      "print every deleted, archived or restored path");
  };

  // --dir may also come before the command: `vornu --dir /srv/x status`.
  CLI::Option* top_dir =
      app.add_option("--dir", dir, "the service's directory, as after the command");

  // serve writes to its own options instead of the shared dir, because dir already holds a default
  // taken from the environment and the configuration, which is meant for clients.
  vornu::cli::ServeOptions serve_options;
  CLI::App* serve = app.add_subcommand("serve", "host the module as a service in a directory");
  serve->add_option("--dir", serve_options.dir, "working directory (default: .)");
  serve->add_option("--listen", serve_options.listen, vornu::cli::EndpointHelp());
  serve->add_option("--token-file", serve_options.token_file, "token file (mode 0600) for tcp");
  serve->add_option("--socket-group", serve_options.socket_group,
                    "group whose members may use the unix socket too (mode 0660)");
  serve->add_option("--rules-dir", serve_options.rules_dir,
                    "rules files (*.toml) applied at start and on SIGHUP (default: rules.d "
                    "beside the configuration file)");

  CLI::App* status = app.add_subcommand("status", "what the service is doing");
  add_connection_options(status, true);
  CLI::App* list = app.add_subcommand("list", "list every rule");
  add_connection_options(list, true);
  // Shared by the commands that take an ID. Each of them marks it as required, so the 0 is never
  // sent just because the ID was left out.
  int32_t id = 0;
  CLI::App* show = app.add_subcommand("show", "show one rule");
  show->add_option("ID", id)->required();
  add_connection_options(show, true);

  CLI::App* add = app.add_subcommand("add", "add a rule");
  add->require_subcommand(1);
  // Filled by add clean, add backup or update, of which only one can be parsed in a call.
  RuleFlags flags;
  CLI::App* add_clean = add->add_subcommand("clean", "add a cleanup rule");
  AddRuleFlags(add_clean, flags, true, false);
  add_clean->add_flag("--dry-run", flags.dry_run,
                      "show what the rule would delete now, and store nothing");
  add_connection_options(add_clean, true);
  CLI::App* add_backup = add->add_subcommand("backup", "add a backup rule");
  AddRuleFlags(add_backup, flags, false, true);
  add_backup->add_flag("--dry-run", flags.dry_run,
                       "show what the rule would archive and prune now, and store nothing");
  add_connection_options(add_backup, true);

  CLI::App* update = app.add_subcommand("update", "change flags of a rule");
  update->add_option("ID", id)->required();
  // Takes the flags of both kinds, since the parser knows only the ID and not whether the stored
  // rule cleans or backs up.
  AddRuleFlags(update, flags, true, true);
  // Only update has this flag; its counterpart --disabled comes from AddRuleFlags and so exists
  // for add as well.
  update->add_flag("--enabled", flags.enabled, "store the rule enabled");
  add_connection_options(update, false);

  CLI::App* rm = app.add_subcommand("rm", "delete a rule");
  rm->add_option("ID", id)->required();
  add_connection_options(rm, false);
  CLI::App* enable = app.add_subcommand("enable", "enable a rule");
  enable->add_option("ID", id)->required();
  add_connection_options(enable, false);
  CLI::App* disable = app.add_subcommand("disable", "disable a rule");
  disable->add_option("ID", id)->required();
  add_connection_options(disable, false);
  CLI::App* run = app.add_subcommand("run", "run one rule now and follow it");
  run->add_option("ID", id)->required();
  // Separate from flags.dry_run, which belongs to the add commands, and from apply_dry_run further
  // down. When set, the dispatch calls CmdPlan instead of CmdRun.
  bool dry_run = false;
  run->add_flag("--dry-run", dry_run, "show what the run would do, and do nothing (as plan)");
  add_job_options(run);
  CLI::App* plan =
      app.add_subcommand("plan", "show what a run of a rule would delete or archive, and why");
  plan->add_option("ID", id)->required();
  add_connection_options(plan, true);

  // Two slots for paths, reused by several commands with different meanings: backup reads them as
  // source and archive, restore as archive and directory. export uses only first, which stays
  // empty without --output, and apply only second. Check the dispatch below when changing which
  // slot a command fills.
  std::string first;
  std::string second;
  CLI::App* export_rules = app.add_subcommand("export", "write every rule as text (TOML)");
  export_rules->add_option("--output,-o", first, "the file to write (default: standard output)");
  add_connection_options(export_rules, false);
  bool apply_dry_run = false;
  CLI::App* apply = app.add_subcommand(
      "apply", "make the rules that came from text equal to a rules file or directory");
  apply->add_option("PATH", second, "a .toml file, or a directory of them")->required();
  apply->add_flag("--dry-run", apply_dry_run, "show the changes, and change nothing");
  add_connection_options(apply, false);
  CLI::App* backup = app.add_subcommand("backup", "back up a file or directory into an archive");
  backup->add_option("SOURCE", first)->required();
  backup->add_option("ARCHIVE", second)->required();
  add_job_options(backup);
  CLI::App* restore = app.add_subcommand("restore", "restore an archive into a directory");
  restore->add_option("ARCHIVE", first)->required();
  restore->add_option("DIR", second)->required();
  add_job_options(restore);

  CLI::App* stop = app.add_subcommand("stop", "interrupt what runs now");
  add_connection_options(stop, false);
  CLI::App* pause = app.add_subcommand("pause", "stop scheduling");
  add_connection_options(pause, false);
  CLI::App* resume = app.add_subcommand("resume", "start scheduling again");
  add_connection_options(resume, false);
  CLI::App* watch = app.add_subcommand("watch", "follow the service's messages");
  add_connection_options(watch, true);

  bool archive_json = false;
  CLI::App* archive = app.add_subcommand("archive", "read an archive offline, without a service");
  archive->require_subcommand(1);
  CLI::App* archive_ls = archive->add_subcommand("ls", "list the entries of an archive");
  archive_ls->add_option("ARCHIVE", first)->required();
  archive_ls->add_flag("--json", archive_json, "machine-readable output");
  CLI::App* archive_check =
      archive->add_subcommand("check", "read every entry; the exit code says whether it is whole");
  archive_check->add_option("ARCHIVE", first)->required();
  archive_check->add_flag("--json", archive_json, "machine-readable output");
  bool headers_only = false;
  archive_check->add_flag("--headers", headers_only,
                          "check the headers and sizes only, not the content checksums");
  // Clears what --headers sets. CLI11 runs the callbacks in the order in which the options were
  // added, not typed, so --data wins when both are given; moving it above --headers would turn
  // that around.
  archive_check->add_flag_function(
      "--data", [&headers_only](int64_t) { headers_only = false; },
      "also read every file and verify its content checksum (the default)");

  // Where the system has a service manager (Windows): the service in it.
  vornu::cli::ServiceInstall install;
  // These stay null where the system has no service manager, so the dispatch has to test each
  // pointer before it asks whether the command was parsed.
  CLI::App* service_install = nullptr;
  CLI::App* service_remove = nullptr;
  CLI::App* service_run = nullptr;
  if (vornu::cli::HasServiceManager()) {
    CLI::App* service =
        app.add_subcommand("service", "install or remove vornu serve as a system service");
    service->require_subcommand(1);
    // remove needs only the service's name, so it is added with serving false. install and run
    // take the same options and fill the same struct, which RunAsService later copies into its
    // ServeOptions.
    auto add_service_options = [&install](CLI::App* command, bool serving) {
      command->add_option("--name", install.name, "the service's name (default: vornu)");
      if (!serving) return;
      command->add_option("--dir", install.dir, "the service's working directory (default: .)");
      command->add_option("--listen", install.listen,
                          "endpoint (default: the directory's named pipe)");
      command->add_option("--token-file", install.token_file, "token file for tcp");
    };
    service_install = service->add_subcommand(
        "install", "register vornu serve in the directory as a service started at boot");
    add_service_options(service_install, true);
    service_remove = service->add_subcommand("remove", "stop the service and remove it");
    add_service_options(service_remove, false);
    // What the service manager starts.
    service_run = service->add_subcommand("run", "serve for the service manager")->group("");
    add_service_options(service_run, true);
  }

  // Collects every word after help, so "help add clean" gives {"add", "clean"}, the path
  // CommandHelp expects.
  std::vector<std::string> help_path;
  bool man_page = false;
  CLI::App* help = app.add_subcommand("help", "show the help of vornu or of a command");
  help->add_option("COMMAND", help_path, "the command, e.g. add clean");
  // Hidden: the build writes the man page with it.
  help->add_flag("--man", man_page, "the manual page (roff)")->group("");
  bool completion = false;
  // Being in the empty group, this flag is also left out of the completion script it produces.
  help->add_flag("--completion", completion, "the bash completion script")->group("");

  // CLI11's own exit codes (104-109) never leak: every usage error is 2.
  if (const std::optional<std::string> unknown = UnknownCommand(app, argc, argv)) {
    vornu::cli::Err("vornu: unknown command \"%s\"; see vornu help\n", unknown->c_str());
    return vornu::cli::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit prints the message, or the help or version text that was asked for, and returns CLI11's
    // own code, of which only zero or not zero is used.
    const int printed = app.exit(error);  // help and --version: 0
    return printed == 0 ? 0 : vornu::cli::kExitUsage;
  }

  // A --dir before the command reaches serve only if it was really typed and serve got none of its
  // own: "--dir /a serve" uses /a, "--dir /a serve --dir /b" uses /b. Copying dir without the
  // count would hand serve the client default.
  if (top_dir->count() > 0 && serve->get_option("--dir")->count() == 0) serve_options.dir = dir;

  // Answered before the endpoint is worked out, as help needs neither a directory nor a service.
  // With both hidden flags given, the completion script goes first.
  if (help->parsed()) {
    if (completion) {
      vornu::cli::WriteText(stdout, vornu::cli::BashCompletion(app));
      return 0;
    }
    if (man_page) {
      vornu::cli::WriteText(stdout, vornu::cli::ManPage(app, VORNU_VERSION));
      return 0;
    }
    const std::optional<std::string> text = vornu::cli::CommandHelp(app, help_path);
    // UnknownCommand cannot catch these words: help has no subcommands, so its walk ends there.
    // The same message and exit code are given here instead.
    if (!text) {
      std::string name;
      for (const std::string& part : help_path) name += (name.empty() ? "" : " ") + part;
      vornu::cli::Err("vornu: unknown command \"%s\"; see vornu help\n", name.c_str());
      return vornu::cli::kExitUsage;
    }
    vornu::cli::WriteText(stdout, *text);
    return 0;
  }

  // An explicit --endpoint wins; otherwise the endpoint follows from the directory. This has to
  // come after the parse, which may have changed either one.
  connection.endpoint =
      !endpoint.empty() ? endpoint : vornu::cli::DefaultEndpoint(vornu::cli::PathOfUtf8(dir));
  // One branch per command. Only one can be true, so their order does not matter. add, archive and
  // service have no branch of their own, because each requires a subcommand and that one is
  // tested.
  try {
    if (serve->parsed()) return vornu::cli::RunService(serve_options);
    if (service_install != nullptr && service_install->parsed()) {
      return vornu::cli::InstallService(install);
    }
    if (service_remove != nullptr && service_remove->parsed()) {
      return vornu::cli::RemoveService(install.name);
    }
    if (service_run != nullptr && service_run->parsed()) return RunAsService(install);
    if (status->parsed()) return vornu::cli::CmdStatus(connection);
    if (list->parsed()) return vornu::cli::CmdList(connection);
    if (show->parsed()) return vornu::cli::CmdShow(connection, id);
    if (add_clean->parsed()) return vornu::cli::CmdAddClean(connection, flags);
    if (add_backup->parsed()) return vornu::cli::CmdAddBackup(connection, flags);
    if (update->parsed()) return vornu::cli::CmdUpdate(connection, id, flags);
    if (rm->parsed()) return vornu::cli::CmdRemove(connection, id);
    // enable and disable share one function and differ in the last argument, as pause and resume
    // do below.
    if (enable->parsed()) return vornu::cli::CmdEnable(connection, id, true);
    if (disable->parsed()) return vornu::cli::CmdEnable(connection, id, false);
    if (run->parsed()) {
      return dry_run ? vornu::cli::CmdPlan(connection, id) : vornu::cli::CmdRun(connection, id);
    }
    if (plan->parsed()) return vornu::cli::CmdPlan(connection, id);
    if (export_rules->parsed()) return vornu::cli::CmdExport(connection, first);
    if (apply->parsed()) return vornu::cli::CmdApply(connection, second, apply_dry_run);
    if (backup->parsed()) return vornu::cli::CmdBackup(connection, first, second);
    if (restore->parsed()) return vornu::cli::CmdRestore(connection, first, second);
    if (stop->parsed()) return vornu::cli::CmdStop(connection);
    if (pause->parsed()) return vornu::cli::CmdPause(connection, true);
    if (resume->parsed()) return vornu::cli::CmdPause(connection, false);
    if (watch->parsed()) return vornu::cli::CmdWatch(connection);
    // The archive commands get the path alone and no connection, so they work without a running
    // service.
    if (archive_ls->parsed()) return vornu::cli::CmdArchiveList(first, archive_json);
    if (archive_check->parsed()) {
      // The last argument asks for the content checksums, so it is the opposite of --headers and
      // true by default.
      return vornu::cli::CmdArchiveCheck(first, archive_json, !headers_only);
    }
  } catch (const vornu::cli::FlagError& error) {
    // A flag's value refused only after the parse still counts as a usage error and exits with 2,
    // as a parse error does; the handlers below exit with 1.
    vornu::cli::Err("vornu: %s\n", error.what());
    return vornu::cli::kExitUsage;
  } catch (const vornu::cli::ServiceDirError& error) {
    vornu::cli::Err("vornu: %s\n", error.what());
    return vornu::cli::kExitFailed;
  } catch (const std::exception& error) {
    vornu::cli::Err("vornu: %s\n", error.what());
    return vornu::cli::kExitFailed;
  }
  // Reached only when no branch matched. A command added to the tree without a branch above would
  // end here, with exit code 1 and no message.
  return vornu::cli::kExitFailed;
}
