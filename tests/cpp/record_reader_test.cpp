// The record reader without R: the rows of every thread count are the
// records that pass, in file order, and the record limit stops a call
// before it is crossed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam_fixture.h"
#include "extract/record_reader.h"

namespace {

// Writes BAM files of numbered records, reads them through read_records and compares the resulting
// table with what the numbering predicts. The record number sets each name, position and MD tag,
// so a lost or misplaced row shows up in the text made by rows. One test compares thread counts
// with each other, the other sets the record limit just below and exactly at the number of passing
// records.
const std::vector<fixture::reference> refs = {{"chr1", 5000}, {"chr2", 800}};

std::string many_records_file(int n, const std::string& name) {
  fixture::bytes stream = fixture::header(refs);
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i);
    // Every fifth record is unmapped, so 500 records leave 400 mapped.
    r.ref_id = i % 5 == 0 ? -1 : i % 2;
    r.flag = r.ref_id < 0 ? 4 : (i % 3 == 0 ? 16 : 0);
    r.pos = i % 700;
    // MD is text in every fourth record and an integer in the rest, so the column has to combine
    // both kinds.
    r.tags = (i % 4 == 0) ? fixture::tag_z("MD", std::to_string(i)) : fixture::tag_i("MD", i);
    stream += fixture::encode(r);
  }
  return fixture::bam_file(name, stream, 2000);  // many blocks
}

// Names, positions and MD texts of the table, in row order.
std::vector<std::string> rows(const record_table& table) {
  std::vector<std::string> out;
  for (const record_columns& c : table.chunks) {
    // Works on a copy, because the table is const and to_strings changes the column. Converting
    // gives numeric and string chunks one form to read.
    tag_column md = c.tags[0];
    md.to_strings();
    for (uint64_t i = 0; i < c.count; ++i)
      out.push_back(std::string(c.qname.entry(i), c.qname.length(i)) + " " +
                    std::to_string(c.pos[i]) + " " +
                    std::string(md.strings().entry(i), md.strings().length(i)));
  }
  return out;
}

record_read_options options_for(bool unmapped) {
  record_read_options options;
  options.field_mask = field_qname | field_pos;
  options.include_unmapped = unmapped;
  options.tags = {"MD"};
  return options;
}

TEST(RecordReader, RowsInFileOrderAtEveryThreadCount) {
  const std::string path = many_records_file(3000, "record_reader_rows");
  const record_read_options options = options_for(true);
  const column_choice fields(options);
  std::vector<std::string> first;
  for (int threads : {1, 3, 8}) {
    scan_request request{path, threads, {0, 0, 0}, {}};
    call_status status;
    record_table table;
    ASSERT_TRUE(read_records(request, options, fields, table, status)) << status.failure;
    EXPECT_EQ(table.count, 3000u);
    const std::vector<std::string> got = rows(table);
    if (first.empty()) {
      first = got;
      // r0 has no reference, so its position is NA. r1 is stored at 0-based position 1 and
      // reported as 2.
      EXPECT_EQ(got[0], "r0 " + std::to_string(na_integer) + " 0");
      EXPECT_EQ(got[1], "r1 2 1");
    } else {
      EXPECT_EQ(got, first) << threads << " threads";
    }
  }
}

TEST(RecordReader, TheRecordLimitStopsTheCall) {
  const std::string path = many_records_file(500, "record_reader_limit");
  record_read_options options = options_for(false);  // 400 mapped records
  const column_choice fields(options);
  // The limit is inclusive: 400 records pass under 400 and fail under 399. The message names
  // 2^31-1 whatever limit was set.
  for (uint64_t limit : {399u, 400u}) {
    options.max_records = limit;
    scan_request request{path, 4, {0, 0, 0}, {}};
    call_status status;
    record_table table;
    const bool ok = read_records(request, options, fields, table, status);
    if (limit == 400u) {
      EXPECT_TRUE(ok) << status.failure;
      EXPECT_EQ(table.count, 400u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(status.interrupted);
      EXPECT_EQ(status.failure,
                "Result would exceed 2^31-1 records; restrict the query with `regions` or "
                "`filter`");
    }
  }
}

}  // namespace
