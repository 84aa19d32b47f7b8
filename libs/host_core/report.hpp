#pragma once
// The session report as JSON: every section with its keys in a fixed order,
// absent values written as null (never left out), empty lists as [], counts
// as integers and floats in their shortest exact form. Texts that are not
// valid UTF-8 are repaired (each bad sequence becomes U+FFFD), so writing a
// report never fails.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host_core/device_load.hpp"
#include "host_core/encoded_series.hpp"
#include "host_core/encoder_load.hpp"
#include "host_core/input/dispatcher.hpp"
#include "host_core/input/runner.hpp"
#include "host_core/pipeline.hpp"
#include "host_core/pointer.hpp"
#include "host_core/session.hpp"
#include "telemetry/telemetry.hpp"

namespace host_core::report {

using Json = nlohmann::ordered_json;

Json to_json(const session::SessionReport& report);

Json to_json(const session::EndReason& reason);  // a word, or {"pipeline_failed": text}
Json to_json(const pipeline::PipelineReport& report);
Json to_json(const std::optional<telemetry::LatencySummary>& summary);
Json to_json(const encoder_load::EncoderLoadStats& stats);
Json to_json(const device_load::DeviceLoadStats& stats);
Json to_json(const encoded_series::EncodedSecond& second);
// None is the section of a control thread that ended abnormally: no mode,
// no texts, counts 0.
Json to_json(const std::optional<input::runner::InputReport>& report);
Json to_json(const input::dispatcher::InputStats& stats);
Json to_json(const session::OrientationReport& report);
Json to_json(const pointer::PointerReport& report);
Json to_json(const session::SessionSecurity& security);

// One key per line, two spaces per level.
std::string pretty(const Json& json);

}  // namespace host_core::report
