// A second process that writes one key to a preferences file, as another
// instance of the library in another host would.
//   zorva_test_prefs_writer FILE KEY JSON-VALUE
#include <cstdio>

#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE KEY JSON-VALUE\n", argv[0]);
        return 2;
    }
    auto value = zorva::json::parse(argv[3]);
    if (!value) return 2;
    int rc;
    {
        zorva::UserDefaults defaults(argv[1]);
        rc = defaults.set(argv[2], *value) ? 0 : 1;
    }
    zorva::Dispatch::shutdownMainLoop();
    return rc;
}
