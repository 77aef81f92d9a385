/*
 * Runs the base's wait algorithm on epoll, with either an eventfd or a pipe as wake channel. Each
 * constructor creates the epoll set and adds the wake record to it, storing the record's address
 * in the event data. Wait enters RunWait, which calls back into PollReady to fill events_ and into
 * ReadyEvent to read it, so the entries hold only until the next poll. Wake writes to the channel,
 * and that makes epoll_wait return in the waiting thread.
 */
#include "foundation/waiters/obx_waiter2_linux.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Twice the table, so that one epoll_wait always reports every descriptor.
size_t EventsLength(int32_t capacity) {
  // Capacity 2 means 3 table entries and 6 event slots. The result is at least 2, which matters
  // because epoll_wait rejects a length of 0, and at the capped capacity it is 2000002, which
  // still fits the int passed there.
  return 2 * (static_cast<size_t>(capacity) + 1);
}

int CreateEpoll(const char* owner) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw EWaiterErrorEpollCreate(WaiterCreateErrorText(owner, "epoll_create1", errno));
  return fd;
}

void AddWakeChannel(int epoll_fd, TWaitResource* wake, uint32_t events, const char* owner) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = wake;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake->Descriptor, &ev) != 0) {
    throw EWaiterErrorEpollCtl(WaiterCreateErrorText(owner, "epoll_ctl", errno));
  }
  // Set by hand because the wake channel bypasses EpollSetInterest, which cannot express EPOLLET.
  // Interest stays 0, so no ready set could be derived for this record; RunWait compares it with
  // wake_ instead.
  wake->EpollMask = events;
}

int EpollPoll(int epoll_fd, std::vector<epoll_event>& events, int timeout_ms) {
  return epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
}

}  // namespace

// ---- TWaiter2LinuxEventfd

TWaiter2LinuxEventfd::TWaiter2LinuxEventfd(int32_t capacity, const char* owner)
    : TWaiter2Base(capacity), events_(EventsLength(Capacity())) {
  epoll_fd_.Reset(CreateEpoll(owner));
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) throw EWaiterErrorEpollCreate(WaiterCreateErrorText(owner, "eventfd", errno));
  // Handed over before the steps that may throw: if one does, the already constructed TWaiterFd
  // members close both descriptors.
  event_fd_.Reset(efd);
  TWaitResource* wake = RegisterWakeChannel(efd);
  // Edge-triggered: the counter is drained only when a wake was reported.
  AddWakeChannel(epoll_fd_.Get(), wake, EPOLLIN | EPOLLET, owner);
}

TWaiter2LinuxEventfd::~TWaiter2LinuxEventfd() = default;

int32_t TWaiter2LinuxEventfd::ResourceSize() const {
  return static_cast<int32_t>(sizeof(TWaitResource));
}

void TWaiter2LinuxEventfd::SetInterest(TWaitResource* resource, uint8_t interest) {
  EpollSetInterest(epoll_fd_.Get(), resource, interest);
}

TWaiterResult TWaiter2LinuxEventfd::Wait(const TWaitParams& params) {
  return RunWait(params);
}

void TWaiter2LinuxEventfd::Wake() {
  const uint64_t one = 1;
  // Only a counter at its maximum can refuse; it would then be pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(event_fd_.Get(), &one, sizeof one);
}

void TWaiter2LinuxEventfd::ResetWake() {
  uint64_t value;
  // One read returns the whole count and sets it to zero, so five wakes need a single read. On a
  // zero counter the non-blocking read fails at once instead of hanging the thread.
  [[maybe_unused]] const ssize_t got = ::read(event_fd_.Get(), &value, sizeof value);
}

void TWaiter2LinuxEventfd::RemoveFromPoll(int32_t index) {
  EpollRemove(epoll_fd_.Get(), ResourceAt(index));
}

void TWaiter2LinuxEventfd::CloseDescriptors() {
  event_fd_.Close();
  epoll_fd_.Close();
}

int32_t TWaiter2LinuxEventfd::PollReady(int timeout_ms) {
  return EpollPoll(epoll_fd_.Get(), events_, timeout_ms);
}

void TWaiter2LinuxEventfd::ReadyEvent(int32_t i, TWaitResource*& resource, uint32_t& events) const {
  // The index must be below the count PollReady last returned. The pointer is still good because
  // no record can be unregistered during a wait.
  resource = static_cast<TWaitResource*>(events_[static_cast<size_t>(i)].data.ptr);
  events = events_[static_cast<size_t>(i)].events;
}

// ---- TWaiter2LinuxPipe

TWaiter2LinuxPipe::TWaiter2LinuxPipe(int32_t capacity, const char* owner)
    : TWaiter2Pipe(capacity, owner), events_(EventsLength(Capacity())) {
  epoll_fd_.Reset(CreateEpoll(owner));
  // The pipe base has already registered its read end, so WakeRecord() is set here. Being
  // level-triggered, the pipe is reported again by each poll until ResetWake has emptied it.
  AddWakeChannel(epoll_fd_.Get(), WakeRecord(), EPOLLIN, owner);
}

TWaiter2LinuxPipe::~TWaiter2LinuxPipe() = default;

int32_t TWaiter2LinuxPipe::ResourceSize() const {
  return static_cast<int32_t>(sizeof(TWaitResource));
}

void TWaiter2LinuxPipe::SetInterest(TWaitResource* resource, uint8_t interest) {
  EpollSetInterest(epoll_fd_.Get(), resource, interest);
}

TWaiterResult TWaiter2LinuxPipe::Wait(const TWaitParams& params) {
  return RunWait(params);
}

void TWaiter2LinuxPipe::RemoveFromPoll(int32_t index) {
  EpollRemove(epoll_fd_.Get(), ResourceAt(index));
}

void TWaiter2LinuxPipe::CloseDescriptors() {
  epoll_fd_.Close();
  // This override hides the pipe's own version, so without the call both pipe ends would stay open
  // after Close.
  TWaiter2Pipe::CloseDescriptors();
}

int32_t TWaiter2LinuxPipe::PollReady(int timeout_ms) {
  return EpollPoll(epoll_fd_.Get(), events_, timeout_ms);
}

void TWaiter2LinuxPipe::ReadyEvent(int32_t i, TWaitResource*& resource, uint32_t& events) const {
  resource = static_cast<TWaitResource*>(events_[static_cast<size_t>(i)].data.ptr);
  events = events_[static_cast<size_t>(i)].events;
}

// ---- factories

std::unique_ptr<TWaiter2LinuxEventfd> CreateEventWaiter(int32_t capacity, const char* owner) {
  return std::make_unique<TWaiter2LinuxEventfd>(capacity, owner);
}

std::unique_ptr<TWaiter2LinuxPipe> CreatePlatformWaiter() {
  // The single slot is taken by the pipe, so a later Register raises EWaiterNoFreeResources.
  return std::make_unique<TWaiter2LinuxPipe>(0);
}
