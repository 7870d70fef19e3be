// The process-wide settings of the ferrydock binary, in one place. Each
// changes the whole process (signal dispositions, every throw), so no
// library makes them as a side effect of being linked or of an object being
// built: the binary's main asks for them, once, and a test binary that
// links the same libraries has none of them unless it asks for one itself
// (web::EnableThrowTraces, web::FlushLinesOnStopSignals, web::TrimMemoryWhenIdle, or ignoring
// SIGPIPE as the in-process test server does).
#pragma once

namespace cmd {

// Makes, in this order:
//  1. SIGPIPE ignored: a peer that goes away must not end the process.
//     Socket writes pass MSG_NOSIGNAL, but sendfile(2) takes no flags, and
//     the access log may be a pipe whose reader has gone.
//  2. Call traces at every throw (web::EnableThrowTraces), for the panic
//     guard's report of where a fault came from. The C++ runtime's
//     __cxa_throw is replaced at link time by src/web/trace_hook.cpp, which
//     only passes throws on until this call.
//  3. SIGTERM and SIGINT write the waiting access log lines before they end
//     the process (web::FlushLinesOnStopSignals), so that a stopped server
//     has logged every request it answered. The process still ends as by
//     the signal (status 128 + signal number to a shell).
//  4. Freed memory given back to the system once the server goes quiet
//     after a burst (web::TrimMemoryWhenIdle), so that its resident size
//     returns to that of an idle server within a few seconds.
// Called once, from main, right before the server listens: start-up output
// (help, flag errors, the first-run prompt) keeps the default SIGPIPE, and
// before serving no log line is waiting to be written.
void InstallProcessHooks();

// The allocator's settings, so that memory freed after a burst goes back to
// the system instead of staying with the allocator for good:
//  - one arena: with one per thread (up to 8 per core), each connection
//    thread leaves a heap of its own behind, and malloc_trim cannot give
//    back the free top of any heap but the main one (measured: 3 to 10 MiB
//    held after 1,000 connections with 2 arenas, none with 1); the single
//    arena cost no measurable speed, even for listings on 64 connections
//    at once, as small blocks come from each thread's own cache;
//  - blocks of 256 KiB and more (listing replies, upload bodies) mapped on
//    their own and unmapped when freed, where glibc would otherwise raise
//    that bound after the first large free and serve them from the heaps;
//  - a heap's free top beyond 1 MiB returned at once.
// Called first thing in main: the bound on arenas holds only when set
// before the process's second thread starts.
void TuneAllocator();

}  // namespace cmd
