// libcurl under the transfer client. Each request runs curl_easy_perform on a detached
// thread that shares the exchange state with the coroutine; the body is queued in bounded
// amounts (the curl thread waits while the coroutine is behind, which is how the caller's
// pacing reaches the socket), or, once the caller says so, written by the curl thread into a
// file as far as the caller has granted; dropping the response makes curl give up at once.
#include "transfer/http_stream.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/async_sync.hpp"
#include "base/curl_callbacks.hpp"
#include "base/fs.hpp"
#include "transfer/download_file.hpp"

namespace quorvel::transfer {

namespace detail {

struct HttpShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~HttpShare() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

namespace {
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpShare*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpShare*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}
}  // namespace

// Where the curl thread writes a body the caller switched to a file. Not nested in
// HttpExchange: clang does not take a nested type with member initializers as default-
// constructible for an optional member of the type that encloses it.
struct FileSink {
  base::fs::UniqueFd fd;  // a duplicate of the caller's
  std::uint64_t next = 0;       // file offset of the next byte
  std::uint64_t remaining = 0;  // bytes still kept
  std::uint64_t credit = 0;     // granted, not yet written
  std::uint64_t written = 0;
  std::uint64_t low_water = 0;  // the waiting coroutine wants to hear when credit falls to this
  bool progress_due = false;
  std::chrono::steady_clock::time_point last_wake;
  std::optional<std::error_code> write_error;
  FileBodyWritten on_written;  // set once with the sink, then only read
  WritebackHint writeback{true};  // curl thread only; the sinks are the parts of a download
};

// What the curl thread and the awaiting coroutine share.
struct HttpExchange {
  using Clock = std::chrono::steady_clock;
  // The curl thread stops reading once this much body waits for the coroutine.
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  // The body is gathered into reused buffers of this size, each handed over once full, at
  // the end of the body, or once its first byte has waited kHandOffDelay: few large writes
  // on a fast source, prompt ones on a slow source.
  static constexpr std::size_t kChunkBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kHandOffDelay{5};

  std::mutex lock;
  std::condition_variable room;
  base::Notify ready;
  std::deque<std::string> chunks;  // the last one may still be filling
  std::vector<std::string> spare;
  std::size_t queued = 0;
  Clock::time_point oldest_byte_at;  // of the front chunk, while one is queued
  bool consumer_waiting = false;
  std::vector<std::pair<std::string, std::string>> headers;
  long status = 0;
  bool head_done = false;
  bool finished = false;
  std::atomic<bool> abandoned{false};
  std::string error;  // set with finished when the transfer failed
  std::string current;  // the chunk lent to the coroutine, while `lent`
  bool lent = false;
  bool claimed = false;  // next_chunk was called: the body is queued for it

  // Once the caller switched the body to a file: written by the curl thread.
  std::optional<FileSink> sink;
  // How often a sink that keeps writing lets the coroutine see its progress.
  static constexpr std::chrono::milliseconds kSinkProgressEvery{50};

  void wake() { ready.notify_one(); }

  // Under `lock`: whether the front chunk may go to the coroutine now.
  bool front_due(Clock::time_point now) const {
    if (chunks.empty()) return false;
    return chunks.size() > 1 || chunks.front().size() >= kChunkBytes || finished || now - oldest_byte_at >= kHandOffDelay;
  }

  // Under `lock`.
  void append(const char* data, std::size_t n, Clock::time_point now) {
    if (queued == 0) oldest_byte_at = now;
    queued += n;
    while (n > 0) {
      if (chunks.empty() || chunks.back().size() >= kChunkBytes) {
        if (!spare.empty()) {
          chunks.push_back(std::move(spare.back()));
          spare.pop_back();
        } else {
          chunks.emplace_back().reserve(kChunkBytes);
        }
      }
      std::string& back = chunks.back();
      const std::size_t take = std::min(n, kChunkBytes - back.size());
      back.append(data, take);
      data += take;
      n -= take;
    }
  }
};

}  // namespace detail

namespace {

using detail::HttpExchange;

constexpr long kBufferSize = 512 * 1024;

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

struct CurlCall {
  std::shared_ptr<HttpExchange> exchange;
  CURL* curl = nullptr;
  bool saw_location = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<CurlCall*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  HttpExchange& ex = *call.exchange;
  std::lock_guard guard(ex.lock);
  if (ex.abandoned.load()) return 0;
  if (line.starts_with("HTTP/")) {
    ex.headers.clear();
    call.saw_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &code);
    // A redirect curl is about to follow, or an interim answer, is not the final head.
    const bool followed = code >= 300 && code < 400 && call.saw_location;
    if (code >= 200 && !followed) {
      ex.status = code;
      ex.head_done = true;
      ex.wake();
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    if (base::equals_ascii_nocase(name, "location")) call.saw_location = true;
    ex.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return n;
}

std::error_code pwrite_all(int fd, const char* data, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Under `guard`: the body goes to the sink's file, granted bytes only.
std::size_t sink_body(HttpExchange& ex, std::unique_lock<std::mutex>& guard, const char* data, std::size_t n) {
  detail::FileSink& sink = *ex.sink;
  auto wake_if_waiting = [&](bool wanted) {
    if (!wanted || !ex.consumer_waiting) return false;
    ex.consumer_waiting = false;
    sink.last_wake = HttpExchange::Clock::now();
    return true;
  };
  std::size_t left = n;
  while (left > 0) {
    if (sink.remaining == 0) {
      // More than was asked for: the rest is abandoned.
      const bool wake = wake_if_waiting(true);
      guard.unlock();
      if (wake) ex.wake();
      return CURL_WRITEFUNC_ERROR;
    }
    ex.room.wait(guard, [&] { return ex.abandoned.load() || sink.credit > 0; });
    if (ex.abandoned.load()) return CURL_WRITEFUNC_ERROR;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({left, sink.credit, sink.remaining}));
    const int fd = sink.fd.get();
    const std::uint64_t at = sink.next;
    guard.unlock();
    std::error_code error;
    error = pwrite_all(fd, data, take, at);
    if (!error) {
      sink.writeback.written(fd, at, take);
      if (sink.on_written) sink.on_written(take);
    }
    guard.lock();
    if (error) {
      sink.write_error = error;
      const bool wake = wake_if_waiting(true);
      guard.unlock();
      if (wake) ex.wake();
      return CURL_WRITEFUNC_ERROR;
    }
    sink.next += take;
    sink.credit -= take;
    sink.remaining -= take;
    sink.written += take;
    data += take;
    left -= take;
    const auto now = HttpExchange::Clock::now();
    const bool progress = now - sink.last_wake >= HttpExchange::kSinkProgressEvery;
    if (progress) sink.progress_due = true;
    if (wake_if_waiting(sink.credit <= sink.low_water || sink.remaining == 0 || progress)) {
      guard.unlock();
      ex.wake();
      guard.lock();
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<CurlCall*>(user);
  const std::size_t n = size * count;
  HttpExchange& ex = *call.exchange;
  std::unique_lock guard(ex.lock);
  if (!ex.head_done) {
    long code = 0;
    curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &code);
    ex.status = code;
    ex.head_done = true;
    guard.unlock();
    ex.wake();
    guard.lock();
  }
  // Nothing is read ahead before the caller has said where the body goes.
  ex.room.wait(guard, [&] {
    return ex.abandoned.load() || ex.sink.has_value() || (ex.claimed && ex.queued < HttpExchange::kMaxQueuedBytes);
  });
  if (ex.abandoned.load()) return CURL_WRITEFUNC_ERROR;
  if (ex.sink) return sink_body(ex, guard, data, n);
  const auto now = HttpExchange::Clock::now();
  ex.append(data, n, now);
  const bool due = ex.consumer_waiting && ex.front_due(now);
  guard.unlock();
  if (due) ex.wake();
  return n;
}

// Called by curl about once a second while a stream stalls, and after reads: a partly
// filled chunk that has waited long enough goes out from here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& call = *static_cast<CurlCall*>(user);
  HttpExchange& ex = *call.exchange;
  if (ex.abandoned.load()) return 1;
  bool due = false;
  {
    std::lock_guard guard(ex.lock);
    due = ex.consumer_waiting && ex.front_due(HttpExchange::Clock::now());
  }
  if (due) ex.wake();
  return 0;
}

void perform(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<HttpClient> client, HttpGet request) {
  CurlCall call{exchange, curl_easy_init()};
  std::string failure;
  if (call.curl == nullptr) {
    failure = "cannot create an HTTP transfer";
  } else {
    const HttpClientSettings& s = client->settings();
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    if (request.authorization) headers = curl_slist_append(headers, ("Authorization: " + *request.authorization).c_str());
    if (request.range) headers = curl_slist_append(headers, ("Range: " + *request.range).c_str());
    CURL* c = call.curl;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // A custom Authorization header stays with the host it was meant for (curl drops it on
    // a redirect elsewhere unless this is set; keep it explicit).
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, s.read_timeout.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive.count()));
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, s.max_idle_per_host);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(c, CURLOPT_SHARE, client->share().handle);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    base::route_transfer_callbacks(c, on_header, on_body, on_progress, &call);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) failure = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    std::lock_guard guard(exchange->lock);
    if (rc == CURLE_OK && !exchange->head_done) {
      exchange->status = code;
      exchange->head_done = code != 0;
      if (code == 0) failure = "no HTTP response";
    }
  }
  {
    std::lock_guard guard(exchange->lock);
    exchange->finished = true;
    exchange->error = std::move(failure);
  }
  exchange->wake();
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings, std::unique_ptr<detail::HttpShare> share)
    : settings_(std::move(settings)), share_(std::move(share)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  auto share = std::make_unique<detail::HttpShare>();
  share->handle = curl_share_init();
  if (share->handle == nullptr) return std::unexpected(std::string("cannot create the connection share"));
  curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, detail::share_lock);
  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, detail::share_unlock);
  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(share)));
}

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpExchange> exchange) : exchange_(std::move(exchange)) {}

HttpResponse::~HttpResponse() {
  if (!exchange_) return;
  {
    std::lock_guard guard(exchange_->lock);
    exchange_->abandoned.store(true);
  }
  exchange_->room.notify_all();
}

long HttpResponse::status() const {
  std::lock_guard guard(exchange_->lock);
  return exchange_->status;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::lock_guard guard(exchange_->lock);
  for (const auto& [key, value] : exchange_->headers) {
    if (base::equals_ascii_nocase(key, name)) return value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> HttpResponse::next_chunk() {
  HttpExchange& ex = *exchange_;
  for (;;) {
    {
      std::unique_lock guard(ex.lock);
      if (!ex.claimed) {
        ex.claimed = true;
        ex.room.notify_all();
      }
      if (ex.lent) {
        ex.current.clear();
        ex.spare.push_back(std::move(ex.current));
        ex.current = std::string();
        ex.lent = false;
      }
      const auto now = HttpExchange::Clock::now();
      if (ex.front_due(now)) {
        ex.current = std::move(ex.chunks.front());
        ex.lent = true;
        ex.chunks.pop_front();
        ex.queued -= ex.current.size();
        ex.oldest_byte_at = now;
        ex.consumer_waiting = false;
        guard.unlock();
        ex.room.notify_all();
        co_return std::optional<std::string_view>(ex.current);
      }
      if (ex.finished && ex.chunks.empty()) {
        ex.consumer_waiting = false;
        if (!ex.error.empty()) co_return std::unexpected(ex.error);
        co_return std::optional<std::string_view>();
      }
      ex.consumer_waiting = true;
    }
    co_await ex.ready.notified();
  }
}

std::expected<std::vector<std::string>, std::error_code> HttpResponse::write_body_to_file(int fd, std::uint64_t offset,
                                                                                          std::uint64_t limit,
                                                                                          FileBodyWritten on_written) {
  HttpExchange& ex = *exchange_;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<std::string> pending;
  {
    std::lock_guard guard(ex.lock);
    if (ex.lent) {
      ex.current.clear();
      ex.spare.push_back(std::move(ex.current));
      ex.current = std::string();
      ex.lent = false;
    }
    std::uint64_t taken = 0;
    while (!ex.chunks.empty()) {
      taken += ex.chunks.front().size();
      pending.push_back(std::move(ex.chunks.front()));
      ex.chunks.pop_front();
    }
    ex.queued = 0;
    ex.spare.clear();
    detail::FileSink& sink = ex.sink.emplace();
    sink.fd = base::fs::UniqueFd(copy);
    sink.next = offset + taken;
    sink.remaining = limit > taken ? limit - taken : 0;
    sink.last_wake = HttpExchange::Clock::now();
    sink.on_written = std::move(on_written);
  }
  ex.room.notify_all();
  return pending;
}

void HttpResponse::grant(std::uint64_t n) {
  HttpExchange& ex = *exchange_;
  {
    std::lock_guard guard(ex.lock);
    if (ex.sink) ex.sink->credit += n;
  }
  ex.room.notify_all();
}

asio::awaitable<FileBodyStatus> HttpResponse::wait_file_body(std::uint64_t low_water) {
  HttpExchange& ex = *exchange_;
  for (;;) {
    {
      std::lock_guard guard(ex.lock);
      detail::FileSink& sink = *ex.sink;
      const bool full = sink.remaining == 0;
      if (sink.credit <= low_water || full || sink.write_error || ex.finished || sink.progress_due) {
        ex.consumer_waiting = false;
        sink.progress_due = false;
        FileBodyStatus status;
        status.written = sink.written;
        status.credit = sink.credit;
        status.full = full;
        status.write_error = sink.write_error;
        status.ended = full || sink.write_error || ex.finished;
        if (ex.finished && !ex.error.empty()) status.body_error = ex.error;
        co_return status;
      }
      sink.low_water = low_water;
      ex.consumer_waiting = true;
    }
    co_await ex.ready.notified();
  }
}

asio::awaitable<std::expected<HttpResponse, std::string>> http_get(const std::shared_ptr<HttpClient>& client,
                                                                   const HttpGet& request) {
  auto exchange = std::make_shared<HttpExchange>();
  HttpResponse response(exchange);
  std::thread(perform, exchange, client, request).detach();
  for (;;) {
    {
      std::lock_guard guard(exchange->lock);
      if (exchange->head_done) break;
      if (exchange->finished) co_return std::unexpected(exchange->error.empty() ? "no HTTP response" : exchange->error);
    }
    co_await exchange->ready.notified();
  }
  co_return std::move(response);
}

}  // namespace quorvel::transfer
