// Spans for coroutines: an executor that makes a task's span cell current every time the task
// runs, wherever it resumes, and the helpers that start work inside a span.
//
//   log::Span stage("stage", {{"model", id}});
//   co_await log::in_span(std::move(stage), stage_model(id));
//   co_spawn(log::span_executor(ex, log::Span("command", {{"cmd", type}})), run(), detached);
//
// Work posted, timers and sockets made from `co_await this_coro::executor` inside such a task
// carry the same cell, so their completions resume inside the task's spans too.
//
// A task on a plain executor has no cell of its own: when another task's completion resumes it
// inline it sees that task's spans. Spawn tasks on `task_executor(ex)` (a fresh cell, keeping
// the spans of `ex` when it is a span executor) so every task logs with its own spans.
//
// g++ 12: build the Span in its own statement before the co_await (see base/log.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/log.hpp"

namespace quorvel::base::log {

class SpanExecutor {
 public:
  using Inner = boost::asio::any_io_executor;

  // Wrapping an executor that already is a SpanExecutor replaces its cell rather than nesting
  // (a nested wrapper would run closest to the handler and win).
  SpanExecutor(const Inner& inner, std::shared_ptr<SpanCell> cell) : inner_(unwrap(inner)), cell_(std::move(cell)) {}

  const Inner& get_inner_executor() const noexcept { return inner_; }
  const std::shared_ptr<SpanCell>& cell() const noexcept { return cell_; }

  template <typename Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  auto query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value)
          -> typename boost::asio::query_result<const Inner&, Property>::type {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  SpanExecutor require(const Property& p) const {
    return SpanExecutor(boost::asio::require(inner_, p), cell_, Raw{});
  }

  template <typename Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  SpanExecutor prefer(const Property& p) const {
    return SpanExecutor(boost::asio::prefer(inner_, p), cell_, Raw{});
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([cell = cell_, fn = std::forward<Function>(f)]() mutable {
      CellScope scope(cell.get());
      std::move(fn)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.cell_ == b.cell_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  struct Raw {};
  SpanExecutor(Inner inner, std::shared_ptr<SpanCell> cell, Raw) : inner_(std::move(inner)), cell_(std::move(cell)) {}

  static Inner unwrap(const Inner& ex) {
    if (const auto* span_ex = ex.target<SpanExecutor>()) return span_ex->inner_;
    return ex;
  }

  Inner inner_;
  std::shared_ptr<SpanCell> cell_;
};

// An executor for a new task whose spans are the current ones plus `span`.
inline SpanExecutor span_executor(const boost::asio::any_io_executor& ex, Span span) {
  return SpanExecutor(ex, std::make_shared<SpanCell>(SpanCell{push_span(current_spans(), std::move(span))}));
}

// An executor for a new task that keeps the current spans (for tasks spawned from a span
// that must not share the spawning task's cell).
inline SpanExecutor inherit_spans(const boost::asio::any_io_executor& ex) {
  return SpanExecutor(ex, std::make_shared<SpanCell>(SpanCell{current_spans()}));
}

// An executor for a new task with a cell of its own. It starts with the current spans when
// `ex` is the span executor of the running task (spawned from `this_coro::executor`), else
// with none. Task spawners use it so that no task ever runs in another's cell.
inline SpanExecutor task_executor(const boost::asio::any_io_executor& ex) {
  SpanStack stack;
  if (const auto* span_ex = ex.target<SpanExecutor>(); span_ex != nullptr && span_ex->cell().get() == current_cell()) {
    stack = current_spans();
  }
  return SpanExecutor(ex, std::make_shared<SpanCell>(SpanCell{std::move(stack)}));
}

// Runs `op` inside `span`; results, exceptions and cancellation pass through.
// The caller resumes with its own cell even when the completion runs it inline from inside
// the span's task.
template <typename T>
boost::asio::awaitable<T> in_span(Span span, boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  const SpanExecutor* own = ex.template target<SpanExecutor>();
  SpanCell* caller_cell = own != nullptr ? own->cell().get() : nullptr;
  struct Restore {
    SpanCell* cell;
    ~Restore() { set_current_cell(cell); }
  };
  if constexpr (std::is_void_v<T>) {
    {
      Restore restore{caller_cell};
      co_await boost::asio::co_spawn(span_executor(ex, std::move(span)), std::move(op), boost::asio::use_awaitable);
    }
  } else {
    std::optional<T> result;
    {
      Restore restore{caller_cell};
      result.emplace(co_await boost::asio::co_spawn(span_executor(ex, std::move(span)), std::move(op),
                                                    boost::asio::use_awaitable));
    }
    co_return std::move(*result);
  }
}

}  // namespace quorvel::base::log
