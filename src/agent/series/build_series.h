// Series building: one snapshot becomes the payloads that the metrics API accepts.
#ifndef RZ_AGENT_SERIES_BUILD_SERIES_H_
#define RZ_AGENT_SERIES_BUILD_SERIES_H_

#include <vector>

#include "agent/series/ranking.h"
#include "core/telemetry/telemetry.h"
#include "series/series.h"

namespace rz::series {

// Turns `matrix` into payloads of at most maxMetricsPerPayload series each (read when each
// payload is started; a payload is closed only when full).
//
// With `max_query_metrics` > 0 only the keys that FilterTop keeps are used, otherwise all.
// Each key with points gives one series: StartTs is the minute of its first point, and its
// points are those with a value above 0 (a series may so be empty). A key without points
// gives no series and a DEBUG line. Each host's series are sorted by name, then StartTs;
// hosts are visited in ascending id order, and a host's series are split over consecutive
// payloads when they do not fit. Every HostMetrics holds at least one series.
std::vector<Payload> buildSeries(const telemetry::ObservationMatrix& matrix, int max_query_metrics,
                                 const QueryTree& tree = QueryMetricTree());
// The same payloads from a matrix that is consumed (left empty): the points of each key
// are moved over one by one, so that building them needs no memory beyond the matrix's
// own. The dispatcher's way; the payloads' point lists are plain heap lists.
std::vector<Payload> buildSeries(telemetry::ObservationMatrix&& matrix, int max_query_metrics,
                                 const QueryTree& tree = QueryMetricTree());

}  // namespace rz::series

#endif  // RZ_AGENT_SERIES_BUILD_SERIES_H_
