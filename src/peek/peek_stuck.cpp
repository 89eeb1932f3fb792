// SPDX-License-Identifier: MIT
#include "peek_stuck.h"

// A queue never received from has had no receive since it was made: its
// last change (made, or set since) is the latest that can be, so the
// quiet time counted from it is never longer than the true one. A clock
// set back makes the quiet time negative: never stuck.
Stall JudgeStall(const Look &L, long long Now, unsigned long Seconds)
{
    Stall S = {false, 0, 0, false};
    if (!L.Present || L.Ds.msg_qnum == 0)
        return S;
    S.Records = static_cast<unsigned long>(L.Ds.msg_qnum);
    S.NeverReceived = L.Ds.msg_rtime == 0;
    long long Since = S.NeverReceived ? static_cast<long long>(L.Ds.msg_ctime)
                                      : static_cast<long long>(L.Ds.msg_rtime);
    S.Quiet = Now - Since;
    S.Stuck = S.Quiet > 0 && static_cast<unsigned long long>(S.Quiet) > Seconds;
    return S;
}
