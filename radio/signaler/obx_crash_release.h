// Releasing the radio outputs when the process crashes. A crash signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) leaves no
// room for the orderly switch-off: the heap, the locks and every C++ object
// may be broken. So the signaler, each time an output may have changed,
// writes into memory prepared beforehand the plain actions that drive every
// output of an open device inactive, and the crash handler runs only those:
//   FILE   unlink(2) of the marker, or open(2) with O_CREAT where inverted;
//   COM    ioctl TIOCMBIC (or TIOCMBIS where inverted) of the wire's bit;
//   CM108  write(2) of the prepared HID output report.
// Lines without hardware (VOX, CTRL, SINUS) need nothing.
//
// The handler runs on an alternate signal stack (of the thread that
// installed it; other threads run it on their own stack), takes no lock,
// allocates nothing and touches no C++ object: it reads the published
// table, runs its actions, writes one fixed, stamped line with write(2) to
// the log descriptor, restores the default action and raises the signal
// again, so the exit status and a core dump stay as they were.
//
// Each publisher (a signaler) has a slot of its own, claimed at its first
// publish and freed when it withdraws; a few slots exist (the engine's
// signaler and a local command's may live at once). A slot is
// double-buffered: a publish fills the table not in use and then switches
// to it with one atomic store. Publishers serialize on a mutex; the
// handler only reads, and while a handler runs (a crash on another thread)
// publishes leave the tables as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "radio/ifc/obx_zuv_ifc_crash_action.h"

constexpr int32_t kCrashActionMax = 16;

// Publishes owner's actions, replacing its earlier ones (at most
// kCrashActionMax are kept; a path that does not fit is left out by whoever
// fills the action); false when they could not be put in force (no slot
// free, or a handler running). Any thread.
bool PublishCrashActions(const void* owner, const TZUVCrashAction* actions, size_t count);
// Withdraws owner's actions and frees its slot.
void WithdrawCrashActions(const void* owner);
// Whether two lists hold the same actions, in the same order (the bytes an
// action's kind uses; what lies past a path's end does not count).
bool SameCrashActions(const TZUVCrashAction* a, size_t countA, const TZUVCrashAction* b,
                      size_t countB) noexcept;
// The tables filled by publishes so far, all publishers together.
uint64_t CrashTablesFilled() noexcept;
// Runs the published actions (what the handler does first). Async-signal-
// safe; tests call it directly.
void RunCrashActions();

// The descriptor that gets the crash line (-1: none). Any thread.
void SetCrashLogDescriptor(int fd);
// The local time's offset from UTC for the line's stamp, refreshed by the
// publisher (the handler cannot ask for it).
void RefreshCrashStampZone();
// The line written on a crash after the stamp.
extern const char kCrashLogText[];

// Installs the handler for the crash signals with an alternate signal
// stack for the calling thread; raises Exception when that fails. Main
// thread, before other threads exist.
void InstallCrashRelease();
