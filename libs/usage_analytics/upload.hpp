#pragma once
// The upload of a batch to the analytics service's ingestion ("track")
// endpoint, an application/x-www-form-urlencoded form with the one field
// "data", and the reading of its answer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "usage_analytics/queue.hpp"

namespace usage_analytics {

// "data=" and the percent-encoded JSON array of the batch, each event as
// {"event":…,"properties":{…}} with "token" and "distinct_id" added to (or
// replacing in) its properties.
std::string form_body(std::span<const QueuedEvent> batch, std::string_view token,
                      std::string_view distinct_id);

struct Answer {
  enum class Outcome : std::uint8_t {
    Accepted,   // the batch leaves the queue
    Refused,    // the batch leaves the queue; `message` says why
    SendAgain,  // not handled: the batch stays for a later try
  };
  Outcome outcome = Outcome::SendAgain;
  std::string message;  // for Refused

  bool operator==(const Answer&) const = default;
};

// Judges the service's answer by its status and body.
Answer answer(std::uint16_t status, base::ByteSpan body);

}  // namespace usage_analytics
