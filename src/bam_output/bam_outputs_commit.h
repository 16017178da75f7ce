// Puts a finished BAM file and its index in place so that no index that
// describes another file is left beside the new BAM file.
//
// Readers find the index of "x.bam" at "x.bam.bai", "x.bam.csi" or "x.bai".
// The BAM file is renamed into place first (an index never describes a file
// that is not there yet); then the index, if any; then every other index
// path beside it is removed, since what is there indexes the old file. When
// the index cannot be put in place after the BAM file was, the old index at
// its path is removed too and the failure says that the BAM file was
// written without its index. Nothing is removed before the BAM file is in
// place, so a call that fails earlier leaves the old files as they were.
#pragma once
#include <string>
#include <vector>

#include "outputs/output_file.h"

// The paths where readers look for an index of `bam`.
std::vector<std::string> index_paths_of(const std::string& bam);

// Index files (not directories) at the index paths of `bam` other than
// `written` (empty: none is written): the ones a new file would leave stale.
std::vector<std::string> existing_other_indexes(const std::string& bam,
                                                const std::string& written);

// `index` null: no index written. False with `error` set on failure;
// `bam_in_place` then says whether the BAM file was put in place.
bool commit_bam_and_index(output_file& bam, output_file* index, std::string& error,
                          bool& bam_in_place);
