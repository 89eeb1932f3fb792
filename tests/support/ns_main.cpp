// main() of every GoogleTest program here: the tests create queues and write
// under /var, so they refuse to run anywhere but in the private namespace
// that scripts/ns-run sets up. Listing them touches nothing, so
// --gtest_list_tests (ctest's discovery of the cases) runs anywhere.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "private_ns.h"

int main(int argc, char **argv)
{
    bool ListOnly = false;
    for (int I = 1; I < argc; ++I)
        ListOnly = ListOnly || strcmp(argv[I], "--gtest_list_tests") == 0;
    if (!ListOnly && !InPrivateNamespace()) {
        fprintf(stderr, "%s: run me through scripts/ns-run: the tests own /var/kiv and the IPC namespace\n",
                argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
