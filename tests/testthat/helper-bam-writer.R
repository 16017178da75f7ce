# A small BAM writer in plain R, used to make test fixtures and the shipped
# example file (tools/make_example_bam.R). It needs neither the compiled
# library nor any other package, so tools can source this file on its own.
# Every length field of a record can be overridden and the container can be
# damaged on purpose, because the tests need malformed files that no ordinary
# writer produces.

# ---------------------------------------------------------------------------
# Little-endian integers and floats
# ---------------------------------------------------------------------------

# Whole numbers as `size`-byte little-endian two's complement integers. Works
# on doubles, so the whole uint32 range and INT32_MIN (which R's integer type
# cannot hold) can be written.
le_bytes <- function(x, size) {
  x <- as.numeric(x)
  if (anyNA(x) || any(x != round(x))) {
    stop("integer fields must be whole numbers, not NA", call. = FALSE)
  }
  x <- x %% 2^(8 * size)
  shift <- rep(256^(seq_len(size) - 1L), times = length(x))
  as.raw((rep(x, each = size) %/% shift) %% 256)
}

float_bytes <- function(x) {
  writeBin(as.double(x), raw(), size = 4L, endian = "little")
}

drop_last <- function(x) x[-length(x)]

# Reads an unsigned little-endian integer of `size` bytes starting at the
# 1-based position `at` of `bytes`.
le_value <- function(bytes, at, size) {
  sum(as.numeric(bytes[at + seq_len(size) - 1L]) * 256^(seq_len(size) - 1L))
}

# ---------------------------------------------------------------------------
# CRC-32 (the gzip polynomial), table-driven
# ---------------------------------------------------------------------------

# R's bit operations work on signed 32-bit integers, where 0x80000000 is NA, so
# the CRC register is kept as two 16-bit halves.
crc32_table <- local({
  lo <- 0:255
  hi <- integer(256)
  for (k in seq_len(8L)) {
    odd <- bitwAnd(lo, 1L) == 1L
    lo <- bitwOr(bitwShiftR(lo, 1L), bitwShiftL(bitwAnd(hi, 1L), 15L))
    hi <- bitwShiftR(hi, 1L)
    lo[odd] <- bitwXor(lo[odd], 0x8320L)
    hi[odd] <- bitwXor(hi[odd], 0xEDB8L)
  }
  list(hi = hi, lo = lo)
})

# CRC-32 of each raw vector in `chunks`, returned as doubles. The byte loop runs
# once over the longest chunk and updates every chunk that still has bytes at
# that position, so a file's blocks are checksummed together.
crc32_chunks <- function(chunks) {
  n <- length(chunks)
  lens <- lengths(chunks)
  if (n == 0L) return(numeric(0))
  ord <- order(lens, decreasing = TRUE)
  width <- lens[ord[1L]]
  # One row per chunk, longest first: at byte i the chunks still running are
  # rows 1..running[i].
  bytes <- matrix(0L, nrow = n, ncol = width)
  for (j in seq_len(n)) {
    len <- lens[ord[j]]
    if (len > 0L) bytes[j, seq_len(len)] <- as.integer(chunks[[ord[j]]])
  }
  running <- rev(cumsum(rev(tabulate(lens, nbins = width))))
  tlo <- crc32_table$lo
  thi <- crc32_table$hi
  lo <- rep(0xFFFFL, n)
  hi <- rep(0xFFFFL, n)
  i <- 1L
  while (i <= width) {
    # Work on a stretch of positions where the same chunks are running.
    m <- running[i]
    last <- i
    while (last < width && running[last + 1L] == m) last <- last + 1L
    rows <- seq_len(m)
    l <- lo[rows]
    h <- hi[rows]
    for (pos in i:last) {
      idx <- bitwAnd(bitwXor(l, bytes[rows, pos]), 255L) + 1L
      l <- bitwXor(tlo[idx], bitwOr(bitwShiftL(bitwAnd(h, 255L), 8L),
                                    bitwShiftR(l, 8L)))
      h <- bitwXor(thi[idx], bitwShiftR(h, 8L))
    }
    lo[rows] <- l
    hi[rows] <- h
    i <- last + 1L
  }
  crc <- numeric(n)
  crc[ord] <- bitwXor(hi, 0xFFFFL) * 65536 + bitwXor(lo, 0xFFFFL)
  crc
}

crc32_raw <- function(x) crc32_chunks(list(x))

# ---------------------------------------------------------------------------
# Deflate and BGZF blocks
# ---------------------------------------------------------------------------

# Raw deflate data of `x`. Level 6 uses zlib through memCompress(), whose zlib
# wrapper (2-byte header, 4-byte Adler-32 trailer) is stripped. Level 0 writes
# stored blocks by hand, which keeps every input byte visible in the file.
raw_deflate <- function(x, level = 6) {
  if (level == 0) return(stored_deflate(x))
  if (level != 6) {
    stop("level must be 6 (zlib's default) or 0 (stored)", call. = FALSE)
  }
  z <- memCompress(x, type = "gzip")
  z[3:(length(z) - 4L)]
}

stored_deflate <- function(x) {
  n <- length(x)
  starts <- if (n == 0L) 0 else seq(0, n - 1, by = 65535)
  parts <- lapply(seq_along(starts), function(k) {
    len <- min(65535, n - starts[k])
    final <- if (k == length(starts)) as.raw(1L) else as.raw(0L)
    c(final, le_bytes(len, 2L), le_bytes(65535 - len, 2L),
      x[seq_len(len) + starts[k]])
  })
  unlist(parts)
}

# Gzip header of a BGZF block: deflate, FEXTRA set, no MTIME, OS unknown, and
# one extra subfield 'BC' of length 2 that holds BSIZE.
bgzf_magic <- as.raw(c(0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff,
                       0x06, 0x00, 0x42, 0x43, 0x02, 0x00))

# The standard empty block that ends a BGZF file.
bgzf_eof <- c(bgzf_magic, as.raw(c(0x1b, 0x00, 0x03, 0x00,
                                   0, 0, 0, 0, 0, 0, 0, 0)))

# One BGZF block per raw vector in `chunks`.
bgzf_compress <- function(chunks, level = 6) {
  deflated <- lapply(chunks, raw_deflate, level = level)
  crcs <- crc32_chunks(chunks)
  Map(function(data, crc, isize) {
    bsize <- length(data) + 25L
    if (bsize > 65535L) {
      stop("BGZF block too large; lower block_payload", call. = FALSE)
    }
    c(bgzf_magic, le_bytes(bsize, 2L), data, le_bytes(crc, 4L),
      le_bytes(isize, 4L))
  }, deflated, crcs, lengths(chunks))
}

# Uncompressed offsets at which blocks end. A block ends at every offset in
# `split_at` (a repeated offset gives an empty block there) and is cut further
# so that none holds more than `payload` bytes.
bgzf_block_ends <- function(total, payload = 65280, split_at = NULL) {
  if (total == 0) return(numeric(0))
  if (any(split_at < 1 | split_at > total)) {
    stop("split_at offsets must lie in 1..length of the stream", call. = FALSE)
  }
  cuts <- c(sort(split_at), total)
  ends <- numeric(0)
  prev <- 0
  for (cut in cuts) {
    if (cut - prev > payload) {
      ends <- c(ends, seq(prev + payload, cut - 1, by = payload))
    }
    ends <- c(ends, cut)
    prev <- cut
  }
  ends
}

# Table of the BGZF blocks of a file: 0-based file offset, total size, BSIZE,
# CRC32 and ISIZE, and the 0-based uncompressed offset of the block's data.
# Stops at the first block that does not fit in the file.
bgzf_block_table <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  offset <- numeric(0)
  size <- numeric(0)
  at <- 0
  while (at + 28 <= length(bytes)) {
    bsize <- le_value(bytes, at + 17, 2L)
    if (at + bsize + 1 > length(bytes)) break
    offset <- c(offset, at)
    size <- c(size, bsize + 1)
    at <- at + bsize + 1
  }
  isize <- vapply(offset + size - 3, le_value, numeric(1), bytes = bytes,
                  size = 4L)
  crc <- vapply(offset + size - 7, le_value, numeric(1), bytes = bytes,
                size = 4L)
  data.frame(offset = offset, size = size, bsize = size - 1, crc = crc,
             isize = isize, data_start = cumsum(c(0, drop_last(isize))))
}

# ---------------------------------------------------------------------------
# BAM header
# ---------------------------------------------------------------------------

# Reference list as a data frame with columns name and length; NULL means none.
as_refs <- function(refs) {
  if (is.null(refs)) return(data.frame(name = character(), length = numeric()))
  if (!is.data.frame(refs) || !all(c("name", "length") %in% names(refs))) {
    stop("refs must be a data frame with columns name and length",
         call. = FALSE)
  }
  data.frame(name = as.character(refs$name), length = as.numeric(refs$length))
}

# SAM header text with @HD and one @SQ line per reference.
bam_header_text <- function(refs, sort_order = "unknown", extra = character()) {
  refs <- as_refs(refs)
  lines <- c(sprintf("@HD\tVN:1.6\tSO:%s", sort_order),
             sprintf("@SQ\tSN:%s\tLN:%.0f", refs$name, refs$length),
             extra)
  paste0(paste(lines, collapse = "\n"), "\n")
}

# Magic, l_text, text, n_ref, then l_name, name with its NUL and l_ref for
# each reference.
encode_bam_header <- function(refs, text = NULL) {
  refs <- as_refs(refs)
  if (is.null(text)) text <- bam_header_text(refs)
  text <- charToRaw(text)
  per_ref <- lapply(seq_len(nrow(refs)), function(i) {
    name <- c(charToRaw(refs$name[i]), as.raw(0L))
    c(le_bytes(length(name), 4L), name, le_bytes(refs$length[i], 4L))
  })
  c(charToRaw("BAM"), as.raw(1L), le_bytes(length(text), 4L), text,
    le_bytes(nrow(refs), 4L), unlist(per_ref))
}

# ---------------------------------------------------------------------------
# Alignment records
# ---------------------------------------------------------------------------

cigar_op_letters <- c("M", "I", "D", "N", "S", "H", "P", "=", "X")

# CIGAR string as operation lengths and 0-based operation codes.
parse_cigar <- function(cigar) {
  if (identical(cigar, "*") || identical(cigar, "")) {
    return(list(len = numeric(0), op = integer(0)))
  }
  parts <- regmatches(cigar, gregexpr("[0-9]+[MIDNSHP=X]", cigar))[[1]]
  if (sum(nchar(parts)) != nchar(cigar)) {
    stop(sprintf("malformed CIGAR string '%s'", cigar), call. = FALSE)
  }
  width <- nchar(parts)
  list(len = as.numeric(substr(parts, 1L, width - 1L)),
       op = match(substr(parts, width, width), cigar_op_letters) - 1L)
}

# Operations that consume reference bases (M D N = X) and query bases
# (M I S = X).
cigar_reference_length <- function(ops) sum(ops$len[ops$op %in% c(0, 2, 3, 7, 8)])
cigar_query_length <- function(ops) sum(ops$len[ops$op %in% c(0, 1, 4, 7, 8)])

# The standard UCSC binning of [beg, end), 0-based; floor division keeps the
# unplaced case (beg = -1) at bin 4680 as other writers do.
bam_reg2bin <- function(beg, end) {
  end <- end - 1
  for (level in 0:4) {
    shift <- 14 + 3 * level
    if (beg %/% 2^shift == end %/% 2^shift) {
      return((2^(15 - 3 * level) - 1) / 7 + beg %/% 2^shift)
    }
  }
  0
}

# 4-bit base codes, indexed by character code; anything unknown becomes N.
base_nibbles <- local({
  codes <- rep(15L, 256)
  letters16 <- utf8ToInt("=ACMGRSVTWYHKDBN")
  codes[letters16] <- 0:15
  codes[utf8ToInt("acmgrsvtwyhkdbn")] <- seq_len(15L)
  codes
})

pack_sequence <- function(seq) {
  if (identical(seq, "*") || identical(seq, "")) return(raw(0))
  codes <- base_nibbles[utf8ToInt(seq)]
  if (length(codes) %% 2L == 1L) codes <- c(codes, 0L)
  pairs <- matrix(codes, nrow = 2L)
  as.raw(pairs[1L, ] * 16L + pairs[2L, ])
}

# Phred qualities from a SAM quality string ("*" for none) or from numbers.
encode_quality <- function(qual, l_seq) {
  if (is.numeric(qual)) {
    q <- qual
  } else if (identical(qual, "*") || identical(qual, "")) {
    return(as.raw(rep(0xff, l_seq)))
  } else {
    q <- utf8ToInt(qual) - 33L
  }
  if (length(q) != l_seq) {
    stop("quality length differs from the sequence length", call. = FALSE)
  }
  as.raw(q)
}

# The type of a tag written as "XX", "XX:T" or "XX:B:t". Without an explicit
# type, text becomes Z, a whole number the smallest integer type that holds it
# (as SAM-to-BAM converters choose), another number f, and a vector B.
tag_format <- function(name, value) {
  parts <- strsplit(name, ":", fixed = TRUE)[[1]]
  tag <- parts[1]
  if (nchar(tag) != 2L) stop(sprintf("bad tag name '%s'", name), call. = FALSE)
  type <- if (length(parts) >= 2L) parts[2] else NA_character_
  subtype <- if (length(parts) >= 3L) parts[3] else NA_character_
  if (is.na(type)) {
    type <- if (is.character(value)) "Z" else if (length(value) != 1L) "B"
            else smallest_int_type(value)
  }
  if (type == "B" && is.na(subtype)) subtype <- smallest_int_type(value)
  list(tag = tag, type = type, subtype = subtype)
}

smallest_int_type <- function(x) {
  if (length(x) == 0L) return("C")
  if (any(x != round(x))) return("f")
  lo <- min(x)
  hi <- max(x)
  if (lo >= 0) {
    if (hi <= 255) "C" else if (hi <= 65535) "S" else "I"
  } else {
    if (lo >= -128 && hi <= 127) "c" else if (lo >= -32768 && hi <= 32767) "s"
    else "i"
  }
}

int_type_sizes <- c(c = 1L, C = 1L, s = 2L, S = 2L, i = 4L, I = 4L)
int_type_ranges <- list(c = c(-128, 127), C = c(0, 255),
                        s = c(-32768, 32767), S = c(0, 65535),
                        i = c(-2^31, 2^31 - 1), I = c(0, 2^32 - 1))

tag_values <- function(value, type) {
  if (type == "f") return(float_bytes(value))
  range <- int_type_ranges[[type]]
  if (is.null(range)) stop(sprintf("unknown tag type '%s'", type), call. = FALSE)
  if (any(value < range[1] | value > range[2])) {
    stop(sprintf("tag value out of range for type '%s'", type), call. = FALSE)
  }
  le_bytes(value, int_type_sizes[[type]])
}

# One tag in BAM form: tag, type letter, value.
encode_bam_tag <- function(name, value) {
  fmt <- tag_format(name, value)
  head <- c(charToRaw(fmt$tag), charToRaw(fmt$type))
  switch(fmt$type,
    A = c(head, charToRaw(substr(value, 1L, 1L))),
    Z = , H = c(head, charToRaw(value), as.raw(0L)),
    B = c(head, charToRaw(fmt$subtype), le_bytes(length(value), 4L),
          tag_values(value, fmt$subtype)),
    c(head, tag_values(value, fmt$type))
  )
}

# Tags from a named list (see tag_format for the names). A raw element is copied
# as it is, whatever its name, so broken tags can be placed among good ones.
encode_bam_tags <- function(tags) {
  if (length(tags) == 0L) return(raw(0))
  tag_names <- names(tags)
  if (is.null(tag_names)) tag_names <- rep("", length(tags))
  unlist(lapply(seq_along(tags), function(i) {
    if (is.raw(tags[[i]])) tags[[i]] else encode_bam_tag(tag_names[i], tags[[i]])
  }))
}

# One alignment record, block_size first. Positions are 0-based, -1 for none.
# A CIGAR of more than 65535 operations is stored the long way (placeholder
# kSmN and the real operations in a CG:B:I tag); long_cigar = TRUE forces that
# form and FALSE forbids it. The arguments block_size, l_seq, n_cigar_op and
# l_read_name replace the values written in those fields (the data stays as
# encoded), and `trailing` raw bytes are appended after the tags.
encode_bam_record <- function(qname = "*", flag = 0, refID = -1, pos = -1,
                              mapq = 255, cigar = "*", next_refID = -1,
                              next_pos = -1, tlen = 0, seq = "*", qual = "*",
                              tags = list(), bin = NULL, long_cigar = NA,
                              block_size = NULL, l_seq = NULL,
                              n_cigar_op = NULL, l_read_name = NULL,
                              trailing = raw(0)) {
  name <- c(charToRaw(qname), as.raw(0L))
  ops <- parse_cigar(cigar)
  words <- ops$len * 16 + ops$op
  bases <- pack_sequence(seq)
  n_bases <- if (identical(seq, "*")) 0L else nchar(seq)
  quality <- encode_quality(qual, n_bases)
  if (is.null(bin)) {
    bin <- bam_reg2bin(pos, pos + max(1, cigar_reference_length(ops)))
  }
  if (isTRUE(long_cigar) || (is.na(long_cigar) && length(words) > 65535L)) {
    tags <- c(tags, list("CG:B:I" = words))
    words <- c(n_bases * 16 + 4, cigar_reference_length(ops) * 16 + 3)
  }
  if (is.null(n_cigar_op)) {
    n_cigar_op <- length(words)
    if (n_cigar_op > 65535L) {
      stop("more than 65535 CIGAR operations need long_cigar", call. = FALSE)
    }
  }
  if (is.null(l_read_name)) {
    l_read_name <- length(name)
    if (l_read_name > 255L) stop("read name too long", call. = FALSE)
  }
  if (is.null(l_seq)) l_seq <- n_bases
  body <- c(le_bytes(c(refID, pos), 4L), le_bytes(l_read_name, 1L),
            le_bytes(mapq, 1L), le_bytes(c(bin, n_cigar_op, flag), 2L),
            le_bytes(c(l_seq, next_refID, next_pos, tlen), 4L),
            name, le_bytes(words, 4L), bases, quality,
            encode_bam_tags(tags), trailing)
  if (is.null(block_size)) block_size <- length(body)
  c(le_bytes(block_size, 4L), body)
}

record_field_names <- setdiff(names(formals(encode_bam_record)), "tags")

# Reference indices from names: "*" is -1; in `rnext`, "=" is the record's
# own reference.
ref_index <- function(names, refs, own = NULL) {
  idx <- match(names, refs$name) - 1
  idx[names == "*"] <- -1
  if (!is.null(own)) idx[names == "="] <- own[names == "="]
  if (anyNA(idx)) {
    stop(sprintf("unknown reference '%s'", names[is.na(idx)][1]), call. = FALSE)
  }
  idx
}

# Records from a data frame with one row per record and columns named as the
# arguments of encode_bam_record (pos and next_pos 0-based). Reference names
# may be given in columns rname and rnext instead of refID and next_refID.
# A list column `tags` holds each record's tag list; NA in an override column
# leaves that field as encoded.
encode_bam_records <- function(fields, refs = NULL) {
  refs <- as_refs(refs)
  if (!"refID" %in% names(fields) && "rname" %in% names(fields)) {
    fields$refID <- ref_index(fields$rname, refs)
  }
  if (!"next_refID" %in% names(fields) && "rnext" %in% names(fields)) {
    fields$next_refID <- ref_index(fields$rnext, refs, own = fields$refID)
  }
  columns <- as.list(fields)[intersect(names(fields), record_field_names)]
  tags <- fields$tags
  lapply(seq_len(nrow(fields)), function(i) {
    args <- lapply(columns, function(col) if (is.list(col)) col[[i]] else col[i])
    args <- args[!vapply(args, function(a) length(a) == 1L && is.na(a),
                         logical(1))]
    if (!is.null(tags)) args$tags <- tags[[i]]
    do.call(encode_bam_record, args)
  })
}

# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------

# Writes a BAM file: header (from `refs` and `header_text`, or the raw bytes
# `header` as given), then the records (a list of raw records or a data frame
# of fields), in BGZF blocks of at most `block_payload` bytes that also end at
# each offset of `split_at` in the uncompressed stream, then the end-of-file
# block when `eof` is TRUE. Returns, invisibly, the layout: header size, the
# 0-based uncompressed offset of each record and the block table.
write_bam_file <- function(path, refs, records = list(), block_payload = 65280,
                           split_at = NULL, eof = TRUE, level = 6,
                           header_text = NULL, header = NULL) {
  refs <- as_refs(refs)
  if (is.data.frame(records)) records <- encode_bam_records(records, refs)
  if (is.null(header)) header <- encode_bam_header(refs, header_text)
  stream <- c(header, unlist(records))
  ends <- bgzf_block_ends(length(stream), block_payload, split_at)
  starts <- c(0, drop_last(ends))
  chunks <- Map(function(from, to) stream[seq_len(to - from) + from],
                starts, ends)
  blocks <- bgzf_compress(chunks, level)
  writeBin(c(unlist(blocks), if (eof) bgzf_eof), path)
  sizes <- lengths(blocks)
  invisible(list(
    path = path,
    header_size = length(header),
    record_offsets = length(header) + cumsum(c(0, drop_last(lengths(records)))),
    record_sizes = lengths(records),
    blocks = data.frame(offset = cumsum(c(0, drop_last(sizes))), size = sizes,
                        data_start = starts, isize = ends - starts)
  ))
}

# ---------------------------------------------------------------------------
# Crafted damage
# ---------------------------------------------------------------------------

# A file whose last record is cut to its first `keep` bytes but which still
# ends with the end-of-file block.
craft_truncated_last_record <- function(path, refs, records, keep = NULL, ...) {
  if (is.data.frame(records)) records <- encode_bam_records(records, refs)
  last <- records[[length(records)]]
  if (is.null(keep)) keep <- length(last) %/% 2L
  records[[length(records)]] <- last[seq_len(keep)]
  write_bam_file(path, refs, records, ...)
}

# Changes bytes of an existing file in place.
patch_file <- function(path, at, value) {
  bytes <- readBin(path, "raw", file.size(path))
  bytes[at + 1] <- value
  writeBin(bytes, path)
  invisible(path)
}

block_row <- function(path, block) {
  table <- bgzf_block_table(path)
  if (block > nrow(table)) stop("no such BGZF block", call. = FALSE)
  table[block, ]
}

# Flips the bits of one deflate byte of the given block (1-based), by default
# the middle one, so that inflating it fails or its CRC no longer matches.
craft_corrupt_deflate <- function(path, block = 1, at = NULL) {
  row <- block_row(path, block)
  n_data <- row$size - 26
  if (is.null(at)) at <- n_data %/% 2
  bytes <- readBin(path, "raw", file.size(path))
  offset <- row$offset + 18 + at
  patch_file(path, offset, xor(bytes[offset + 1], as.raw(0xff)))
}

# Makes the stored CRC32 of the given block wrong.
craft_corrupt_crc <- function(path, block = 1) {
  row <- block_row(path, block)
  offset <- row$offset + row$size - 8
  bytes <- readBin(path, "raw", file.size(path))
  patch_file(path, offset, xor(bytes[offset + 1], as.raw(0x01)))
}

# Stores a BSIZE smaller than any real block (a minimal block needs 25).
craft_small_bsize <- function(path, block = 1, bsize = 10) {
  row <- block_row(path, block)
  patch_file(path, row$offset + 16 + 0:1, le_bytes(bsize, 2L))
}

# A valid BAM with a header and no records.
craft_empty_bam <- function(path, refs) write_bam_file(path, refs, list())

# A header that declares no reference sequence.
craft_no_refs_bam <- function(path, records = list()) {
  write_bam_file(path, NULL, records)
}

# A BAM whose data is intact but whose last block is a data block.
craft_no_eof_bam <- function(path, refs, records, ...) {
  write_bam_file(path, refs, records, eof = FALSE, ...)
}

# A file of `n` bytes (fewer than the 28 of an end-of-file block): the start
# of a real BGZF block.
craft_short_file <- function(path, n = 20) {
  writeBin(bgzf_eof[seq_len(min(n, 27))], path)
  invisible(path)
}
