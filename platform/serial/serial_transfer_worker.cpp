#include "platform/serial/serial_transfer_worker.h"

#include <algorithm>
#include <cerrno>

TTransferWorker::TTransferWorker(TBody body) : body_(std::move(body)) {
  thread_ = std::thread([this] { Loop(); });
}

TTransferWorker::~TTransferWorker() {
  Abort();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void TTransferWorker::Submit(TTransferJob job) {
  std::unique_lock lock(mutex_);
  job.generation = aborts_;
  if (running_ || !queue_.empty()) {
    queue_.push_back(std::move(job));
    changed_.notify_all();
    return;
  }
  const uint64_t generation = job.generation;
  running_ = &job;
  lock.unlock();
  const bool completed = RunHere(job);
  lock.lock();
  running_ = nullptr;
  // Transfers queued meanwhile by another thread come after this one.
  if (!completed) queue_.push_front(std::move(job));
  // Only the worker with something queued, or an abort waiting for this
  // transfer, needs to hear of it: waking the idle worker would cost two
  // more thread switches on every answer.
  if (!queue_.empty() || aborts_ != generation) changed_.notify_all();
}

bool TTransferWorker::RunHere(TTransferJob& job) {
  job.outcome = Aborted(job) ? TTransferResult{ECANCELED, 0} : body_(job, false);
  if (!job.outcome || job.outcome->status != 0 || job.outcome->transferred != job.length) {
    return false;
  }
  Complete(job, *job.outcome);
  return true;
}

void TTransferWorker::Complete(TTransferJob& job, const TTransferResult& result) {
  job.record->InternalHigh = result.transferred;
  job.record->Internal = static_cast<ULONG_PTR>(result.status);
  job.event->Set();
}

void TTransferWorker::Abort() {
  std::unique_lock lock(mutex_);
  const uint64_t generation = ++aborts_;
  cancel_.Ring();
  changed_.wait(lock, [&] { return !Outstanding(generation); });
}

bool TTransferWorker::Outstanding(uint64_t generation) const {
  if (running_ && running_->generation < generation) return true;
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const TTransferJob& job) { return job.generation < generation; });
}

void TTransferWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A transfer running on its submitting thread is waited for, to keep the order.
    changed_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !running_); });
    if (queue_.empty()) return;
    TTransferJob job = std::move(queue_.front());
    queue_.pop_front();
    running_ = &job;
    lock.unlock();
    if (!job.outcome) {
      job.outcome = Aborted(job) ? TTransferResult{ECANCELED, job.done} : body_(job, true);
    }
    Complete(job, *job.outcome);
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
  }
}
