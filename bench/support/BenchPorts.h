// Ports for the servers the benchmarks start by hand. A port the kernel picks is one it
// also hands to outgoing connections, and a run that leaves tens of thousands of sockets
// in TIME_WAIT (the cluster's swarm) makes those scarce: so a listener takes a port below
// that range and tries another when it is taken.
#ifndef KTSDK_BENCH_BENCHPORTS_H
#define KTSDK_BENCH_BENCHPORTS_H

#include <string>

namespace ktbench {

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow();

// A listening loopback TCP socket (blocking, close-on-exec) on a port below that range;
// -1 with the reason in *why when none could be had.
int listenLoopback(int backlog, int* port, std::string* why);

}  // namespace ktbench

#endif
