// Routes a curl easy handle's callbacks to one transfer's state. Header-only: only the
// libraries that link curl include it.
#pragma once

#include <curl/curl.h>

namespace quorvel::base {

// The head, the body and the progress of the transfer go to `on_header`, `on_body` and
// `on_progress` with `state`; progress is turned on so that its callback can stop the transfer.
inline void route_transfer_callbacks(CURL* curl, curl_write_callback on_header, curl_write_callback on_body,
                                     curl_xferinfo_callback on_progress, void* state) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, state);
}

}  // namespace quorvel::base
