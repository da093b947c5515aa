// Another process using a preferences file, as another instance of the
// library in another host would.
//
//   zorva_test_prefs_writer FILE KEY JSON-VALUE
//       writes one key; exit 0 when written, 1 when the write failed
//   zorva_test_prefs_writer --get FILE KEY
//       prints the key's JSON value (nothing when it reads as missing)
//   zorva_test_prefs_writer --keys N FILE PREFIX
//       waits for a byte (or the end) on standard input, so that several
//       writers can be started together, then writes PREFIX0 … PREFIX<N-1>
//       (each to its index) one after the other; exit 0 when every write
//       succeeded
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s FILE KEY JSON-VALUE\n"
                 "       %s --get FILE KEY\n"
                 "       %s --keys N FILE PREFIX\n",
                 program, program, program);
    return 2;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--get" && argc == 4) {
        zorva::UserDefaults defaults(argv[2]);
        if (auto value = defaults.value(argv[3])) {
            auto text = zorva::json::dumpCompact(*value);
            std::printf("%s", text ? text->c_str() : "");
        }
        return 0;
    }
    if (mode == "--keys" && argc == 5) {
        const long count = std::strtol(argv[2], nullptr, 10);
        zorva::UserDefaults defaults(argv[3]);
        char go;
        (void)::read(STDIN_FILENO, &go, 1);
        bool allWritten = true;
        for (long i = 0; i < count; ++i)
            allWritten = defaults.set(std::string(argv[4]) + std::to_string(i), i) && allWritten;
        return allWritten ? 0 : 1;
    }
    if (argc == 4 && mode.rfind("--", 0) != 0) {
        auto value = zorva::json::parse(argv[3]);
        if (!value) return 2;
        zorva::UserDefaults defaults(argv[1]);
        return defaults.set(argv[2], *value) ? 0 : 1;
    }
    return usage(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    zorva::Dispatch::shutdownMainLoop();
    return rc;
}
