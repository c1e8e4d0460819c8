// The counters of one run of the reference server as a JSON document, for
// tools that compare them with the client's (the demo's summary, the link
// lab): what the video peer made, dropped on purpose and sent, the reports
// it received, the faults it injected and the settings that shaped the
// stream; how the video peer answered loss (reports of withheld frames,
// key frames sent on them) and the longest standstill the reports show; and
// what the control peer accepted and recorded.
//
//   {"video": {"registered": true, "frames_sent": 120,
//              "datagrams_made": 963, "datagrams_dropped_on_purpose": 88,
//              "datagrams_sent": 875, "bytes_sent": ..., ...,
//              "faults": {...}, "settings": {...}},
//    "control": {"registrations": 1, ...}}
//
// A peer that did not run is null. Times are microseconds on the monotonic
// clock, which all processes of one machine share. Reads the peers through
// their thread-safe accessors; call it after they have stopped for final
// figures.
#ifndef SERVER_SERVER_STATS_H_
#define SERVER_SERVER_STATS_H_

#include <string>

#include "server/control_peer.h"
#include "server/video_peer.h"

namespace cloud::zentrik::server {

// |video_options| are the options |video| was made with; either peer may be
// null.
std::string ServerStatsJson(const VideoPeerOptions& video_options, const VideoPeer* video,
                            const ControlPeer* control);

// Writes |text| to |path| through a temporary file beside it that is renamed
// over |path|, so that a reader never sees half a document. False when any
// step fails (the temporary file is removed).
[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace cloud::zentrik::server

#endif  // SERVER_SERVER_STATS_H_
