// SPDX-License-Identifier: MIT
// The module against the bare system calls it wraps, on the same queue: a
// send and receive pair of the same 512-byte record, and opening a queue
// whose key file and queue exist, as a sender and as a consumer does. The module should cost no more than the
// calls themselves; scripts/bench.sh turns these timings into ratios.
#include "CmdMSQ.h"
#include "private_ns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

namespace {

// In the scratch directory of scripts/ns-run's private /var, never the
// device's key file; set in main.
const char *KeyFile = nullptr;
// A typical command: short, so most of the 512 bytes are zero fill.
constexpr char Command[] = "AT+CSQ";

void ModuleSendReceive(benchmark::State &State)
{
    int Id = Msq_Open(KeyFile);
    char Text[MSQ_MESSAGE_SIZE];
    long Type = 0;
    for (auto _ : State) {
        if (Msq_SendEvent(Id, 1, Command) != 0 ||
            Msq_ReceiveEvent(Id, &Type, Text, sizeof Text) != 0) {
            State.SkipWithError(strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(Text);
    }
}

// The record is built once: the bare pair pays for nothing but the calls.
void BareSendReceive(benchmark::State &State)
{
    int Id = Msq_Open(KeyFile);
    MsqEventMessage Rec;
    memset(&Rec, 0, sizeof Rec);
    Rec.Mtype = 1;
    memcpy(Rec.Message, Command, sizeof Command);
    MsqEventMessage Got;
    for (auto _ : State) {
        if (msgsnd(Id, &Rec, MSQ_MESSAGE_SIZE, IPC_NOWAIT) != 0 ||
            msgrcv(Id, &Got, MSQ_MESSAGE_SIZE, 0, IPC_NOWAIT) < 0) {
            State.SkipWithError(strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(Got);
    }
}

// Either open of the module, over and over; the call through a pointer
// costs the module a nanosecond against the bare calls' microsecond.
void ModuleOpens(benchmark::State &State, int (*Open)(const char *))
{
    for (auto _ : State) {
        int Id = Open(KeyFile);
        if (Id < 0) {
            State.SkipWithError(strerror(-Id));
            break;
        }
        benchmark::DoNotOptimize(Id);
    }
}

void ModuleOpen(benchmark::State &State)
{
    ModuleOpens(State, Msq_Open);
}

// What Msq_Open does when key file and queue exist, written out.
void BareOpen(benchmark::State &State)
{
    for (auto _ : State) {
        struct stat St;
        key_t Key = -1;
        int Id = -1;
        if (stat(KeyFile, &St) != 0 || (Key = ftok(KeyFile, MSQ_PROJECT_ID)) == -1 ||
            (Id = msgget(Key, IPC_CREAT | 0666)) < 0) {
            State.SkipWithError(strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(Id);
    }
}

void ModuleOpenExisting(benchmark::State &State)
{
    ModuleOpens(State, Msq_OpenExisting);
}

// What Msq_OpenExisting does, written out: the key, then the queue with
// read access asked for.
void BareOpenExisting(benchmark::State &State)
{
    for (auto _ : State) {
        key_t Key = -1;
        int Id = -1;
        if ((Key = ftok(KeyFile, MSQ_PROJECT_ID)) == -1 || (Id = msgget(Key, 0400)) < 0) {
            State.SkipWithError(strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(Id);
    }
}

// Other work on the machine only ever adds time, so the fastest of several
// repetitions is the one least disturbed: scripts/bench.sh compares those.
double Fastest(const std::vector<double> &Times)
{
    return *std::min_element(Times.begin(), Times.end());
}

} // namespace

BENCHMARK(ModuleSendReceive)->ComputeStatistics("min", Fastest);
BENCHMARK(BareSendReceive)->ComputeStatistics("min", Fastest);
BENCHMARK(ModuleOpen)->ComputeStatistics("min", Fastest);
BENCHMARK(BareOpen)->ComputeStatistics("min", Fastest);
BENCHMARK(ModuleOpenExisting)->ComputeStatistics("min", Fastest);
BENCHMARK(BareOpenExisting)->ComputeStatistics("min", Fastest);

// Like the tests, refuses to create queues or files anywhere but in the
// private namespace of scripts/ns-run.
int main(int argc, char **argv)
{
    if (!InPrivateNamespace()) {
        fprintf(stderr, "%s: run me through scripts/ns-run: the benchmarks own /var and the IPC namespace\n",
                argv[0]);
        return 2;
    }
    static const std::string Path = std::string(ScratchDir()) + "/bench.MSQ";
    KeyFile = Path.c_str();
    // Key file and queue exist before any benchmark: every one measures
    // the steady state, not the first run.
    int Id = Msq_Open(KeyFile);
    if (Id < 0) {
        fprintf(stderr, "%s: %s\n", KeyFile, strerror(-Id));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
