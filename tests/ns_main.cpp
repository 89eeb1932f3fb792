// main() of every GoogleTest program here: the tests create queues and write
// under /var, so they refuse to run anywhere but in the private namespace
// that scripts/ns-run sets up.
#include <cstdio>

#include <gtest/gtest.h>

#include "private_ns.h"

int main(int argc, char **argv)
{
    if (!InPrivateNamespace()) {
        fprintf(stderr, "%s: run me through scripts/ns-run: the tests own /var and the IPC namespace\n",
                argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
