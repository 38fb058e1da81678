// netfeat: the network monitor's logs turned into feature tables, tagged
// and summarised, with libnetfeat.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "tempfile.h"

#ifndef NETFEAT_VERSION
#define NETFEAT_VERSION "unknown"
#endif

namespace {

const char* const kHelp = R"(Usage: netfeat COMMAND [OPTIONS] [LOG...]

Turns the network monitor's NDJSON event logs (plain or gzip-compressed,
files or the standard input) into feature tables with libnetfeat, tags them
with a detector's labels and summarises them.

Commands:
  extract   one feature row per event of a protocol, as CSV or JSON lines
  columns   the column list covering every event of a protocol
  tag       the events with the detector's labels written back as "anomaly"
  summary   events and anomalies per protocol of tagged logs
  run       extract, score with a baseline detector, tag and summarise

'netfeat COMMAND --help' tells more about each command.

Options:
  -h, --help     this help
  -V, --version  the version

Exit status: 0 done, 1 error (or a run stopped by --strict), 2 done but input
lines or events were skipped (each is reported on the error stream as
FILE:LINE with the reason).
)";

struct Command {
    const char* name;
    int (*run)(const nfcli::Args&);
};

const Command kCommands[] = {
    {"extract", nfcli::extract_command}, {"columns", nfcli::columns_command},
    {"tag", nfcli::tag_command},         {"summary", nfcli::summary_command},
    {"run", nfcli::run_command},
};

}  // namespace

int main(int argc, char** argv) {
    nfcli::guard_standard_descriptors();
    // A reader of the output or the error stream that goes away is a write
    // error (EPIPE), handled like any other, with cleanup, not a signal
    // that kills the run before it can remove its temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    // Every input stays open for the whole run: allow as many as the
    // system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return 1;
    }
    const std::string first = args[0];
    try {
        if (first == "-h" || first == "--help" || first == "help") {
            if (first == "help" && args.size() > 1) {
                args = {args[1], "--help"};
            } else {
                nfcli::print_stdout(kHelp);
                return 0;
            }
        }
        if (first == "-V" || first == "--version") {
            nfcli::print_stdout(std::string("netfeat ") + NETFEAT_VERSION + "\n");
            return 0;
        }
    } catch (const nfcli::Fatal& e) {
        std::fprintf(stderr, "netfeat: %s\n", e.what());
        return 1;
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (args[0] == c.name)
            command = &c;
    if (command == nullptr) {
        std::fprintf(stderr, "netfeat: unknown command '%s'\nTry 'netfeat --help'.\n",
                     args[0].c_str());
        return 1;
    }
    nfcli::install_interrupt_cleanup();
    // Freed memory at the top of the heap is kept for the next batch rather
    // than given back at once. Blocks of megabytes are still mapped on their
    // own (glibc's default): kept in the heap, the holes they left as the
    // sizes of batches varied made the peak creep up over a long log.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        return command->run(rest);
    } catch (const nfcli::UsageError& e) {
        std::fprintf(stderr, "netfeat %s: %s\nTry 'netfeat %s --help'.\n", command->name, e.what(),
                     command->name);
        return 1;
    } catch (const nfcli::Fatal& e) {
        std::fprintf(stderr, "netfeat %s: %s\n", command->name, e.what());
        return 1;
    } catch (const nfcli::StrictStop&) {
        return 1;
    } catch (const nfcli::ErrorStreamLost&) {
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "netfeat %s: out of memory\n", command->name);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netfeat %s: %s\n", command->name, e.what());
        return 1;
    }
}
