// The commands; each gives the exit status.
#pragma once

#include "cmd/kelvo-events/options.h"

namespace kelvo::events {

// Prints each event on the subjects as it comes (the stored ones first with --all), one line
// each or its bytes, until SIGINT, SIGTERM or SIGHUP ends it with status 0. It holds no durable,
// so it takes nothing a waiting job needs.
int Tail(const Options& options, const Environment& env);

// Prints the last event on each subject and its age, or that there is none yet.
int Status(const Options& options, const Environment& env);

// Publishes a success event in kelvo's own form on the subject, once the operator confirmed it
// on the terminal or gave --yes.
int Succeed(const Options& options, const Environment& env);

// Connects as kelvo would with the same settings, and the subjects' streams too, and says line
// by line on standard output what it found and what to do: status 0 only when a run with these
// settings gets through to its launch.
int Check(const Options& options, const Environment& env);

// JetStream: prints each run waiting now (on the channels given, or all), with what it still
// lacks and why the last event there did not release it.
int Waiting(const Options& options, const Environment& env);

// JetStream: prints the chain (the jobs of the subjects given, wildcards too, and the gates
// between them), as text, Mermaid or Graphviz: one node per subject with its state, one edge per
// gate, waiter to channel.
int Graph(const Options& options, const Environment& env);

// JetStream: lists what kelvo made and nothing used for options.idleFor, and deletes it with
// --yes; never a stream kelvo did not make, nor a consumer without kelvo's description.
int Prune(const Options& options, const Environment& env);

// Serves a read-only page of the chain on options.listen, with /api/jobs and /metrics beside
// it, until SIGINT, SIGTERM or SIGHUP ends it with status 0. JetStream only.
int Serve(const Options& options, const Environment& env);

}  // namespace kelvo::events
