// main() of every GoogleTest program here: the tests create queues and write
// under /var, so they refuse to run anywhere but in the private namespace
// that scripts/ns-run sets up.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

int main(int argc, char **argv)
{
    struct statfs Fs {};
    const char *Ns = getenv("CMDMSQ_PRIVATE_NS");
    if (Ns == nullptr || Ns[0] != '1' || statfs("/var", &Fs) != 0 || Fs.f_type != TMPFS_MAGIC) {
        fprintf(stderr, "%s: run me through scripts/ns-run: the tests own /var and the IPC namespace\n",
                argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
