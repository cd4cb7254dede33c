#include "core/telemetry/batch.h"

#include "gtest/gtest.h"

namespace rz::telemetry {
namespace {

TEST(ObservationBatchTest, AddReadTruncateAndStamp) {
  ObservationBatch b;
  b.reserve(3, 64);
  std::string long_name(200, 'x');
  b.Add(1, "a.b", 1.5, kGauge, ts::Ts(10));
  b.Add(Observation{2, long_name, -2, kCounter, ts::Ts(11), 0});
  b.Add(0, "", 3, kDerive, ts::Ts(12));
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].name, long_name);
  EXPECT_EQ(b[1].ToObservation(), (Observation{2, long_name, -2, kCounter, ts::Ts(11), 0}));
  EXPECT_EQ(b[2].name, "");

  std::vector<std::string> names;
  for (const ObservationRef& o : b) names.emplace_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", long_name, ""}));

  b.SetTimestamp(ts::Ts(99));
  for (const ObservationRef& o : b) EXPECT_EQ(o.timestamp, ts::Ts(99));

  b.Truncate(1);
  ASSERT_EQ(b.size(), 1u);
  b.Add(3, "c", 4, kGauge, ts::Ts(1));
  EXPECT_EQ(b[1].name, "c");  // names buffer was cut back with the items
  EXPECT_EQ(b[0].key().name, "a.b");

  ObservationBatch moved = std::move(b);
  EXPECT_EQ(moved.ToObservations().size(), 2u);
  EXPECT_EQ(moved.ToObservations()[1].name, "c");
}

}  // namespace
}  // namespace rz::telemetry
