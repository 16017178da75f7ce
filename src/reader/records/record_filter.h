// The FLAG and MAPQ filter shared by the drivers.
#pragma once
#include <cstdint>

#include "reader/records/record_view.h"
#include "reader/records/sam_flags.h"

struct record_filter {
  int min_mapq;
  int required_flags;
  int excluded_flags;

  // Negative settings mean "no condition".
  record_filter(int mapq, int required, int excluded)
      : min_mapq(mapq < 0 ? 0 : mapq),
        required_flags(required < 0 ? 0 : required),
        excluded_flags(excluded < 0 ? 0 : excluded) {}

  bool passes(const bam_core& core) const {
    if ((core.flag & required_flags) != required_flags) return false;
    if (core.flag & excluded_flags) return false;
    return core.mapq >= min_mapq;
  }
};
