// SPDX-License-Identifier: MIT
#include "peek_metrics.h"

namespace {

// One gauge as a row of data, so that PutMetrics needs no code of its own for any of them.
struct Family {
    const char *Name;
    const char *Help; // one line, without a backslash: written as it is
    // A plain function pointer, so a row's lambda can capture nothing and reads the Look alone;
    // long long gives the differing msqid_ds field types the one type that %lld prints.
    long long (*Get)(const Look &);
};

// Rows are printed in this order. Only the first reads Present; the others read Ds
// unconditionally, so a Look without a queue must hold a zeroed Ds.
constexpr Family Families[] = {
    {"gsm_msq_queue_present",
     "Whether the GSM command queue exists: 1, or 0 when its key file or the queue is missing.",
     [](const Look &L) -> long long { return L.Present ? 1 : 0; }},
    {"gsm_msq_queue_records", "Records waiting in the queue (msg_qnum).",
     [](const Look &L) -> long long { return static_cast<long long>(L.Ds.msg_qnum); }},
    {"gsm_msq_queue_bytes", "Bytes of the records waiting in the queue (msg_cbytes).",
     [](const Look &L) -> long long { return static_cast<long long>(L.Ds.msg_cbytes); }},
    {"gsm_msq_queue_capacity_bytes",
     "Bytes the queue may hold (msg_qbytes); a send that does not fit is dropped.",
     [](const Look &L) -> long long { return static_cast<long long>(L.Ds.msg_qbytes); }},
    {"gsm_msq_queue_last_send_timestamp_seconds",
     "Time of the last send into the queue, Unix seconds (msg_stime); 0 for never.",
     [](const Look &L) -> long long { return static_cast<long long>(L.Ds.msg_stime); }},
    {"gsm_msq_queue_last_receive_timestamp_seconds",
     "Time of the last receive from the queue, Unix seconds (msg_rtime); 0 for never.",
     [](const Look &L) -> long long { return static_cast<long long>(L.Ds.msg_rtime); }},
};

} // namespace

void PutMetrics(FILE *F, const Look &L)
{
    // With three records waiting, the second row's sample line is "gsm_msq_queue_records 3".
    for (const Family &Fm : Families)
        fprintf(F, "# HELP %s %s\n# TYPE %s gauge\n%s %lld\n", Fm.Name, Fm.Help, Fm.Name, Fm.Name,
                Fm.Get(L));
}
