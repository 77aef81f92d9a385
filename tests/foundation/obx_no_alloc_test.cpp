// Hot paths that must not touch the heap: a wait, and FIFOs and pointer rings
// in steady use. The counting operator new of the test support shows it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "foundation/containers/obx_fifo_ts.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "tests/support/alloc_counter.h"

namespace {

// Allocations made while body runs.
long NewsDuring(const std::function<void()>& body) {
  const long before = testsupport::AllocCount();
  body();
  return testsupport::AllocCount() - before;
}

void* Item(uintptr_t v) {
  return reinterpret_cast<void*>(v);
}

TEST(NoAlloc, WaitAllocatesNothing) {
  std::unique_ptr<TWaiter2Base> kinds[] = {
      std::unique_ptr<TWaiter2Base>(CreateEventWaiter(2)),
      std::unique_ptr<TWaiter2Base>(std::make_unique<TWaiter2LinuxPipe>(2))};
  for (auto& w : kinds) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    TWaitResource* r = w->Register(nullptr, sp[0]);
    w->SetInterest(r, 3);
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    int events = 0;
    TWaitParams p;
    p.Timeout = 0;
    p.OnEvent = [&events](TWaitEvent&) { ++events; };
    p.OnWaited = [&events](TWaitEvent&) { ++events; };
    TWaitParams plain;
    plain.Timeout = 0;
    w->Wait(p);  // warm-up
    const long made = NewsDuring([&] {
      for (int i = 0; i < 200; ++i) {
        w->Wake();
        EXPECT_EQ(w->Wait(p), wr_Interrupt);
        EXPECT_EQ(w->Wait(p), wr_Descriptor);
        EXPECT_EQ(w->Wait(plain), wr_Descriptor);
      }
    });
    EXPECT_EQ(made, 0);
    EXPECT_GT(events, 0);
    w->Unregister(r);
    close(sp[0]);
    close(sp[1]);
    // The wake-only forms as well.
    const long wake_only = NewsDuring([&] {
      for (int i = 0; i < 200; ++i) {
        w->Wake();
        EXPECT_EQ(w->WaitWakeup(0), wr_Interrupt);
        EXPECT_EQ(w->Wait(int32_t{0}), wr_Timeout);
      }
    });
    EXPECT_EQ(wake_only, 0);
  }
}

TEST(NoAlloc, FifoInSteadyUseAllocatesNothing) {
  TFifoThreadSafe fifo(64);
  TFifoThreadUnSafe unsafe(64);
  void* batch[32];
  for (int i = 0; i < 32; ++i) batch[i] = Item(i + 1);
  void* out[32];
  // Warm-up fills and empties the first block once.
  fifo.PushArray(batch, 32);
  fifo.PopArray(out, 32);
  const long made = NewsDuring([&] {
    for (int i = 0; i < 10000; ++i) {
      fifo.Push(Item(i + 1));
      void* p;
      fifo.Pop(p);
      fifo.PushArray(batch, 32);
      while (fifo.PopArray(out, 32) > 0) {
      }
      unsafe.Push(Item(i + 1));
      unsafe.PopArray(out, 32);
    }
  });
  EXPECT_EQ(made, 0);
}

TEST(NoAlloc, BlocksComeAndGoOnlyAtBlockEdges) {
  TFifoThreadSafe fifo(16);
  const long deletes_before = testsupport::FreeCount();
  EXPECT_EQ(NewsDuring([&] {
              for (uintptr_t i = 0; i < 17; ++i) fifo.Push(Item(i + 1));
            }),
            1);  // the second block
  void* p;
  while (fifo.Pop(p)) {
  }
  EXPECT_EQ(testsupport::FreeCount() - deletes_before, 0);  // the first is kept as the spare
  // A backlog that keeps crossing a block edge reuses the spare.
  EXPECT_EQ(NewsDuring([&] {
              for (int round = 0; round < 100; ++round) {
                for (uintptr_t i = 0; i < 20; ++i) fifo.Push(Item(i + 1));
                for (int i = 0; i < 20; ++i) fifo.Pop(p);
              }
            }),
            0);
  // A deeper backlog allocates once more; emptying frees all but one spare.
  EXPECT_EQ(NewsDuring([&] {
              for (uintptr_t i = 0; i < 40; ++i) fifo.Push(Item(i + 1));
            }),
            1);
  const long deletes_mid = testsupport::FreeCount();
  while (fifo.Pop(p)) {
  }
  EXPECT_EQ(testsupport::FreeCount() - deletes_mid, 1);
}

TEST(NoAlloc, PointerRingAllocatesNothing) {
  TObxBufferPtr a(512, 4);
  TObxBufferPtr b(512, 4);
  int fired = 0;
  auto handler = [](void* data) { ++*static_cast<int*>(data); };
  a.SetLowWaterHandler(handler, &fired);
  a.SetHighWaterHandler(handler, &fired);
  void* batch[128];
  for (int i = 0; i < 128; ++i) batch[i] = Item(i + 1);
  void* out[128];
  const long made = NewsDuring([&] {
    for (int i = 0; i < 1000; ++i) {
      a.Put(Item(1));
      a.GetArray(out, 1);
      a.PutArray(batch, 128);
      a.PutArray(batch, 128);
      a.PutArray(batch, 128);
      b.TransferFrom(a);
      a.TransferFrom(b);
      a.GetArray(out, 128);
      a.GetArray(out, 128);
      a.GetArray(out, 128);
    }
  });
  EXPECT_EQ(made, 0);
  EXPECT_GT(fired, 0);
}

}  // namespace
