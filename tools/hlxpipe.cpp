// hlxpipe: the command line of the pipe library, with one subcommand per
// task: call (a request and its answer), send (one-way), list (the running
// servers), describe (what a server offers) and monitor (its traffic, live).
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "hlxpipe/version.h"
#include "tool_args.h"

namespace {

using hlxcli::Options;

// Printed through fputs and never as a format, so a percent sign in this or the other help texts
// would stand for itself.
const char* const kUsage =
    "Usage: hlxpipe [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  call FACILITY.CODE [NAME[:TYPE]=VALUE...]  send a request, print its answer\n"
    "  send FACILITY.CODE [NAME[:TYPE]=VALUE...]  send a request without waiting\n"
    "  list                                       the prefixes with a running server\n"
    "  describe [PREFIX] [FACILITY]               the facilities and codes of a server\n"
    "  monitor [PREFIX]                           every packet the server reads and writes\n"
    "\n"
    "Run 'hlxpipe COMMAND --help' for the options of a command.\n"
    "Options: -p/--prefix P, -s/--server PATH, -t/--timeout MS, -j/--json, --pretty,\n"
    "-d/--data JSON|@FILE|@-, -n/--no-start, -c/--count N, -v/--verbose,\n"
    "-h/--help, -V/--version. describe and monitor take the prefix as -p P or as\n"
    "their first argument. -t bounds the whole command, connect and goodbye\n"
    "included; monitor with -t ends after it with status 0. With --json errors\n"
    "are one JSON object on standard error: {\"error\": TEXT, \"code\": STATUS}.\n"
    "\n"
    "Exit status: 0 done; 1 answered with a failure (non-zero RSCD); 2 bad usage\n"
    "or input; 3 no server (none runs, it cannot start, or it ended); 4 no answer\n"
    "within the time-out.\n";

// Shared by call and send, so an option added to either belongs both here and in their common line
// in optionFits.
const char* const kCallHelp =
    "Usage: hlxpipe call [OPTIONS] FACILITY.CODE [NAME[:TYPE]=VALUE...]\n"
    "       hlxpipe send [OPTIONS] FACILITY.CODE [NAME[:TYPE]=VALUE...]\n"
    "\n"
    "call sends the request and prints the answer; send sends it one-way and\n"
    "waits for no answer. A server program is started when none runs.\n"
    "\n"
    "Attributes:\n"
    "  NAME=text  NAME:s=text   a string\n"
    "  NAME:i=42                a 32-bit integer\n"
    "  NAME:l=a,b\\,c            a string list (\\, is a comma, \\\\ a backslash)\n"
    "  NAME:d={\"K\":1}           a nested dictionary, as a JSON object\n"
    "\n"
    "Options:\n"
    "  -p, --prefix=P        the pipe prefix (default \"hlxpipe\")\n"
    "  -s, --server=PATH     the server program to start (default: hlxpipe-server\n"
    "                        next to this program)\n"
    "  -t, --timeout=MS      bounds the whole command (default 5000)\n"
    "  -d, --data=JSON       attributes as a JSON object; @FILE reads a file, @- standard\n"
    "                        input. Strings, integers, arrays of strings and objects; a\n"
    "                        string that is not UTF-8 is {\"$base64\":\"...\"}\n"
    "  -n, --no-start        do not start a server program\n"
    "  -j, --json            print the answer as one JSON object, errors as\n"
    "                        {\"error\": TEXT, \"code\": STATUS} on standard error\n"
    "      --pretty          --json, indented\n"
    "  -v, --verbose         show the library's log\n";

const char* const kListHelp =
    "Usage: hlxpipe list [--json] [--pretty]\n"
    "\n"
    "Prints each prefix on which a server of this user runs, with the server's\n"
    "process id (0 where the system cannot tell), one per line, tab-separated.\n"
    "Nothing is started and no server notices.\n";

const char* const kDescribeHelp =
    "Usage: hlxpipe describe [--json] [--pretty] [--timeout=MS] PREFIX [FACILITY]\n"
    "       hlxpipe describe [--json] [--pretty] [--timeout=MS] --prefix=P [FACILITY]\n"
    "\n"
    "Asks the running server of PREFIX for its facilities (system.listFacilities),\n"
    "the codes of each (index) and what each code tells of itself\n"
    "(methodInformation). Starts no server. --timeout (default 5000) bounds the\n"
    "whole command.\n";

const char* const kMonitorHelp =
    "Usage: hlxpipe monitor [--json] [--pretty] [--count=N] [--timeout=MS] PREFIX\n"
    "       hlxpipe monitor [--json] [--pretty] [--count=N] [--timeout=MS] --prefix=P\n"
    "\n"
    "Prints every packet that the running server of PREFIX reads (<-) and\n"
    "writes (->), live, one per line: time, direction, peer, session ids,\n"
    "sequence, address and attributes; with --json one JSON object per line.\n"
    "The watched traffic is not changed and this monitor's own is not shown.\n"
    "Copies that this monitor does not fetch in time are dropped and counted.\n"
    "Ends after N packets with --count, after MS milliseconds with --timeout\n"
    "(status 0; connect and goodbye included), on Ctrl+C, or when the server ends.\n";

// An empty or unknown command falls through to the general text. Because readOptions then sets
// *done, "hlxpipe foo --help" ends with status 0 and never reaches the unknown-command error in
// main.
void printHelp(const std::string& command) {
  if (command == "call" || command == "send") {
    std::fputs(kCallHelp, stdout);
  } else if (command == "list") {
    std::fputs(kListHelp, stdout);
  } else if (command == "describe") {
    std::fputs(kDescribeHelp, stdout);
  } else if (command == "monitor") {
    std::fputs(kMonitorHelp, stdout);
  } else {
    std::fputs(kUsage, stdout);
  }
}

// Returns the status as well as reporting, so callers can write "return usage(...)". The form
// depends on the flag that main sets with setJsonErrors, which must therefore happen before the
// first possible error.
int usage(const std::string& text) {
  if (hlxcli::jsonErrors()) return hlxcli::fail(hlxcli::kExitUsage, text);
  std::fprintf(stderr, "%s: %s\nTry 'hlxpipe --help' for more information.\n", hlxcli::kProgram,
               text.c_str());
  return hlxcli::kExitUsage;
}

// The value must differ from every letter in the short option string, since one switch in
// readOptions handles both kinds. 'P' is not in that string, so a typed -P stays an unknown
// option.
constexpr int kPretty = 'P';  // --pretty has no short form

// Whether the command line asks for JSON (--json, -j alone or among other
// short flags, --pretty) before "--": then even a mistake found while
// reading it is reported as JSON.
bool asksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument == "--json" || argument == "--pretty") return true;
    // Only clusters made wholly of flags without a value count. "-vj" asks for JSON, while "-pj"
    // does not: there the j is the value of -p, and the p fails the first search.
    if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
        argument.find_first_not_of("jnvhV", 1) == std::string::npos &&
        argument.find('j') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// An option as the user may have written it, for the messages.
std::string optionName(int option) {
  // getopt_long yields the same letter for the long and the short form, so a mistaken --count is
  // reported as "-c". Only kPretty needs its own spelling.
  if (option == kPretty) return "--pretty";
  return "-" + std::string(1, static_cast<char>(option));
}

// With a null flag pointer, getopt_long returns the last field, so each long option lands in the
// same case as its short letter. The all-zero entry ends the table and must stay last.
const option kLongOptions[] = {
    {"prefix", required_argument, nullptr, 'p'}, {"server", required_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 't'}, {"data", required_argument, nullptr, 'd'},
    {"count", required_argument, nullptr, 'c'},  {"json", no_argument, nullptr, 'j'},
    {"no-start", no_argument, nullptr, 'n'},     {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
    {"pretty", no_argument, nullptr, kPretty},   {nullptr, 0, nullptr, 0},
};

// Which options each command takes besides --help and --verbose.
bool optionFits(const std::string& command, int option) {
  if (option == 'h' || option == 'v' || option == 'V') return true;
  if (option == kPretty) option = 'j';  // goes wherever --json goes
  if (command == "call" || command == "send") return std::strchr("pstdnj", option) != nullptr;
  if (command == "list") return option == 'j';
  if (command == "describe") return std::strchr("jtp", option) != nullptr;
  if (command == "monitor") return std::strchr("jtcp", option) != nullptr;
  // An empty or unknown command accepts every option here, so that main reports the command itself
  // as the mistake: "foo -c 3" complains about foo, not about -c.
  return true;
}

// Reads the options, anywhere on the line (GNU style: --opt=value, --opt
// value, -o value, and "--" ends them). 0 to go on, else the exit status;
// *done when --help or --version answered already.
int readOptions(int argc, char** argv, Options* options, bool* done) {
  bool help = false;
  bool version = false;
  std::vector<int> used;
  // Silences getopt's own messages, which would otherwise appear beside the ones from usage() and
  // spoil the JSON form of errors.
  opterr = 0;
  optind = 1;
  // The leading colon makes a missing value come back as ':' instead of '?', which gives it a
  // message of its own. In its default mode getopt_long moves operands behind the options, so
  // after the loop they start at optind.
  for (int c; (c = getopt_long(argc, argv, ":p:s:t:d:c:jnvhV", kLongOptions, nullptr)) != -1;) {
    const char* value = optarg;
    switch (c) {
      case 'p':
        options->prefix = value;
        options->prefixGiven = true;
        break;
      case 's': options->server = value; break;
      // Each -d adds an entry in command-line order, whereas a repeated -p, -s, -t or -c replaces
      // the earlier value.
      case 'd': options->data.emplace_back(value); break;
      case 'j': options->json = true; break;
      case kPretty:
        options->json = true;
        options->pretty = true;
        break;
      case 'n': options->noStart = true; break;
      case 'v': options->verbose = true; break;
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 't':
        // Zero is refused along with negative numbers and text that is not a number. readNumber
        // writes timeoutMs only on success.
        if (!hlxtool::readNumber(value, 1, INT32_MAX, &options->timeoutMs)) {
          return usage(std::string("--timeout needs a positive number of milliseconds: ") + value);
        }
        // Kept apart from the number, because the value alone cannot tell a user's choice from a
        // default.
        options->timeoutGiven = true;
        break;
      case 'c':
        if (!hlxtool::readNumber(value, 1, INT32_MAX, &options->count)) {
          return usage(std::string("--count needs a positive number: ") + value);
        }
        break;
      // A value can only be missing at the end of the line, and optind has already moved past the
      // option, so the element before it is the one to name.
      case ':': return usage(std::string("option needs a value: ") + argv[optind - 1]);
      default: return usage(std::string("unknown option: ") + argv[optind - 1]);
    }
    // Whether an option fits can be judged only once the command is known, and options may come
    // first, as in "-c 5 monitor". They are collected here and checked after the loop.
    used.push_back(c);
  }
  for (int i = optind; i < argc; ++i) options->operands.emplace_back(argv[i]);
  // The first operand is the command and the rest are its arguments: "call test.ping A=1" leaves
  // test.ping and A=1 in operands.
  if (!options->operands.empty()) {
    options->command = options->operands.front();
    options->operands.erase(options->operands.begin());
  }
  // Version and help are answered before the fit check, so "list -c 3 --help" still prints the
  // help. A bad value such as "-t 0" has already returned from inside the loop. Version wins when
  // both are given.
  if (version) {
    std::printf("hlxpipe %s\n", HLXPipeVersion());  // the library this program runs with
    *done = true;
    return hlxcli::kExitOk;
  }
  if (help) {
    printHelp(options->command);
    *done = true;
    return hlxcli::kExitOk;
  }
  for (int c : used) {
    if (!optionFits(options->command, c)) {
      return usage("the option " + optionName(c) + " does not go with " + options->command);
    }
  }
  return hlxcli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Set before the options are read, so that --server replaces it. An argv[0] of
  // "/opt/bin/hlxpipe" gives the server program in /opt/bin/.
  options.server = hlxtool::defaultServerPath(argv[0]);
  // Must come before readOptions, whose errors already go through usage().
  hlxcli::setJsonErrors(asksForJson(argc, argv));
  bool done = false;
  const int read = readOptions(argc, argv, &options, &done);
  // Status 0 alone does not mean go on: done tells an answered --help or --version from a line
  // that still has a command to run.
  if (read != hlxcli::kExitOk || done) return read;
  if (options.command.empty()) return usage("a command is needed: call, send, list, describe or monitor");
  // getopt_long takes the next argument as a value even when it looks like an option, so "-p -j
  // list" arrives here with the prefix "-j". The empty test guards the look at the first
  // character.
  if (options.prefixGiven && !options.prefix.empty() && options.prefix[0] == '-') {
    return usage("a prefix must not start with \"-\": " + options.prefix);
  }
  hlxcli::captureLog(options.verbose);
  if (options.command == "call") return hlxcli::runCall(options);
  if (options.command == "send") return hlxcli::runSend(options);
  if (options.command == "list") return hlxcli::runList(options);
  if (options.command == "describe") return hlxcli::runDescribe(options);
  if (options.command == "monitor") return hlxcli::runMonitor(options);
  // Reached by any name not matched above, since readOptions passes unknown commands on unchecked.
  return usage("unknown command: " + options.command);
}
