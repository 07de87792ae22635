// The async toolkit every subsystem uses on top of Asio's coroutines: the runtime and its
// blocking pool, notifiers and async locks, one-shot and bounded channels, tasks with abort
// and join, deadlines, racing waits and periodic tickers.
#pragma once

#include "base/async_core.hpp"
#include "base/async_oneshot.hpp"
#include "base/async_queue.hpp"
#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/runtime.hpp"
