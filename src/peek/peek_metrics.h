// SPDX-License-Identifier: MIT
/*
 * The queue's state for a monitor: Prometheus's text exposition format, as
 * node_exporter's textfile collector reads it. Gauges only, no labels, no
 * sample timestamps (the collector rejects a file that has one). The
 * families' names, types and units are a contract: a monitor's rules name
 * them.
 */
#ifndef PEEK_METRICS_H
#define PEEK_METRICS_H

#include <cstdio>

#include "peek_queue.h"

// Every family, in a fixed order, whether the queue is there or not (then
// each reads 0). The caller checks F.
void PutMetrics(FILE *F, const Look &L);

#endif
