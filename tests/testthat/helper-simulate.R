# Simulated alignments with the mix of records a real paired-end BAM file has,
# for the tests and the shipped example file, and their SAM text. Plain R with
# no package dependencies beyond helper-bam-writer.R, so tools can source both files.
#
# Nothing here is exported; all functions are internal helpers.

simulation_refs <- function() {
  data.frame(name = c("chr1", "chr2", "chrM"),
             length = c(48000, 31000, 16569))
}

simulation_header_text <- function(refs = simulation_refs(), sorted = TRUE) {
  bam_header_text(refs, if (sorted) "coordinate" else "unsorted", extra = c(
    "@RG\tID:grpA\tSM:sample1\tPL:ILLUMINA",
    "@RG\tID:grpB\tSM:sample1\tPL:ILLUMINA",
    "@PG\tID:nivostra-sim\tPN:simulate_alignments\tVN:1"
  ))
}

# A data frame of records (columns as encode_bam_record takes them, 0-based
# positions, a list column `tags`) from whole templates until at least `n`
# records exist: proper pairs (some shorter than a read), single reads,
# discordant pairs, pairs with one mate unmapped (placed at its mate), unmapped
# pairs and reads, multi-mappers with secondary records, chimeric reads with
# supplementary records, duplicates and QC failures. Reads carry deletions,
# insertions, splices, soft and hard clips and =/X operations. With
# `overhang = TRUE` about 1 read in 100 also hangs over the end of its
# reference (every function then warns of them); without it every read lies
# within its reference. The result depends only on the arguments; the random
# number generator is reset to its default kind and `seed`.
simulate_alignments <- function(n = 2000, seed = 1, refs = simulation_refs(),
                                read_length = 100, sort = TRUE, overhang = FALSE) {
  refs <- as_refs(refs)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  genome <- lapply(refs$length, function(len) {
    sample(c("A", "C", "G", "T"), len, replace = TRUE)
  })
  sim <- list(genome = genome, refs = refs, read_length = read_length,
              overhang = isTRUE(overhang))
  templates <- list()
  count <- 0
  while (count < n) {
    id <- length(templates) + 1L
    template <- simulate_template(sim, sprintf("sim%06d", id))
    templates[[id]] <- template
    count <- count + length(template)
  }
  fields <- records_to_fields(unlist(templates, recursive = FALSE))
  if (sort) {
    key <- ifelse(fields$refID < 0, Inf, fields$refID)
    fields <- fields[order(key, fields$pos, seq_len(nrow(fields))), ]
    rownames(fields) <- NULL
  }
  fields
}

records_to_fields <- function(records) {
  pick <- function(name, type) vapply(records, function(r) r[[name]], type)
  fields <- data.frame(
    qname = pick("qname", ""), flag = pick("flag", 0), refID = pick("refID", 0),
    pos = pick("pos", 0), mapq = pick("mapq", 0), cigar = pick("cigar", ""),
    next_refID = pick("next_refID", 0), next_pos = pick("next_pos", 0),
    tlen = pick("tlen", 0), seq = pick("seq", ""), qual = pick("qual", ""),
    stringsAsFactors = FALSE
  )
  fields$tags <- lapply(records, function(r) r$tags)
  fields
}

template_kinds <- c(proper_pair = 0.62, single = 0.12, discordant_pair = 0.03,
                    one_mate_unmapped = 0.05, unmapped_pair = 0.03,
                    unmapped_single = 0.02, chimeric = 0.04,
                    multi_mapped_pair = 0.09)

simulate_template <- function(sim, qname) {
  kind <- sample(names(template_kinds), 1L, prob = template_kinds)
  records <- switch(kind,
    proper_pair = simulate_pair(sim, qname),
    single = list(simulate_single(sim, qname)),
    discordant_pair = simulate_discordant_pair(sim, qname),
    one_mate_unmapped = simulate_half_mapped_pair(sim, qname),
    unmapped_pair = simulate_unmapped_pair(sim, qname),
    unmapped_single = list(unmapped_record(sim, qname, 0x4)),
    chimeric = simulate_chimeric(sim, qname),
    multi_mapped_pair = simulate_multi_mapped_pair(sim, qname)
  )
  group <- sample(c("grpA", "grpB"), 1L)
  extra <- 0
  if (uniform(1) < 0.06) extra <- extra + 0x400
  if (uniform(1) < 0.015) extra <- extra + 0x200
  lapply(records, function(r) {
    r$flag <- bitwOr(r$flag, extra)
    r$tags <- c(r$tags, list(RG = group))
    r
  })
}

# --- reads ----------------------------------------------------------------

cigar_shapes <- c(plain = 0.66, deletion = 0.05, insertion = 0.05,
                  splice = 0.05, soft_left = 0.04, soft_right = 0.04,
                  soft_both = 0.02, hard = 0.03, match_mismatch = 0.02,
                  mixed = 0.04)

# CIGAR operations (lengths and letters) of a read of `len` bases.
simulate_cigar <- function(len, shape = NULL) {
  if (is.null(shape)) shape <- sample(names(cigar_shapes), 1L, prob = cigar_shapes)
  cut <- sample(20:(len - 20), 1L)
  clip <- sample(3:30, 1L)
  ops <- switch(shape,
    plain = list(len, "M"),
    deletion = list(c(cut, sample(1:6, 1L), len - cut), c("M", "D", "M")),
    insertion = {
      ins <- sample(1:5, 1L)
      list(c(cut, ins, len - cut - ins), c("M", "I", "M"))
    },
    splice = list(c(cut, sample(80:3000, 1L), len - cut), c("M", "N", "M")),
    soft_left = list(c(clip, len - clip), c("S", "M")),
    soft_right = list(c(len - clip, clip), c("M", "S")),
    soft_both = list(c(clip, len - clip - 5, 5), c("S", "M", "S")),
    hard = list(c(clip, len - clip), c("H", "M")),
    match_mismatch = list(c(cut, 1, len - cut - 1), c("=", "X", "=")),
    mixed = list(c(4, 30, 2, 20, 1, len - 55), c("S", "M", "D", "M", "I", "M"))
  )
  list(len = ops[[1]], op = ops[[2]])
}

cigar_string <- function(ops) paste0(ops$len, ops$op, collapse = "")
ops_span <- function(ops) sum(ops$len[ops$op %in% c("M", "D", "N", "=", "X")])

# Uniform and roughly normal draws from sample(), which keeps this file free
# of imports.
uniform <- function(k = 1) (sample.int(1e6, k, replace = TRUE) - 0.5) / 1e6
normal <- function(mean, sd) mean + sd * (sum(uniform(12)) - 6)

random_bases <- function(n) sample(c("A", "C", "G", "T"), n, replace = TRUE)

other_base <- function(base) {
  vapply(base, function(b) sample(setdiff(c("A", "C", "G", "T"), b), 1L), "")
}

# Query bases of a read aligned at 0-based `pos` (reference bases past the end
# of the reference are random) and its edit distance.
read_bases <- function(ref_bases, pos, ops) {
  at <- pos
  nm <- 0
  parts <- character(0)
  ref_at <- function(k) {
    idx <- at + seq_len(k)
    out <- ref_bases[idx]
    out[is.na(out)] <- random_bases(sum(is.na(out)))
    out
  }
  for (i in seq_along(ops$len)) {
    k <- ops$len[i]
    op <- ops$op[i]
    if (op %in% c("M", "=", "X")) {
      bases <- ref_at(k)
      flip <- if (op == "X") rep(TRUE, k)
              else if (op == "M") uniform(k) < 0.01 else rep(FALSE, k)
      bases[flip] <- other_base(bases[flip])
      nm <- nm + sum(flip)
      parts <- c(parts, bases)
      at <- at + k
    } else if (op %in% c("I", "S")) {
      parts <- c(parts, random_bases(k))
      if (op == "I") nm <- nm + k
    } else if (op %in% c("D", "N")) {
      if (op == "D") nm <- nm + k
      at <- at + k
    }
  }
  list(seq = paste(parts, collapse = ""), nm = nm)
}

# Binned qualities as modern sequencers write them; a few reads have none.
simulate_quality <- function(n) {
  if (n == 0 || uniform(1) < 0.01) return("*")
  q <- sample(c("F", ":", ",", "#"), n, replace = TRUE,
              prob = c(0.86, 0.08, 0.04, 0.02))
  paste(q, collapse = "")
}

simulate_mapq <- function() {
  u <- uniform(1)
  if (u < 0.70) 60 else if (u < 0.80) 0 else if (u < 0.83) 255
  else sample(seq_len(59L), 1L)
}

# A random reference (by length) and a position on it for a span of `span`
# bases; with sim$overhang about 1 in 100 reads hangs over the reference end.
# The draw that decides it is made either way, so that a file made without
# overhangs keeps the records of one made with them up to the first of them.
place_read <- function(sim, span) {
  ref <- sample(seq_len(nrow(sim$refs)), 1L, prob = sim$refs$length) - 1L
  ref_len <- sim$refs$length[ref + 1L]
  hang <- uniform(1) < 0.01 && sim$overhang
  pos <- if (hang) ref_len - sample(seq_len(span - 1), 1L)
         else sample(0:(ref_len - span), 1L)
  list(ref = ref, pos = pos)
}

# The fields of one mapped read at a given place, with its usual tags.
mapped_record <- function(sim, qname, flag, ref, pos, ops, mapq = simulate_mapq()) {
  bases <- read_bases(sim$genome[[ref + 1L]], pos, ops)
  qlen <- nchar(bases$seq)
  tags <- list("NM:i" = bases$nm, AS = max(0, qlen - 5 * bases$nm))
  if (uniform(1) < 0.3) tags$XS <- sample(0:qlen, 1L)
  tags <- c(tags, extra_tags())
  list(qname = qname, flag = flag, refID = ref, pos = pos, mapq = mapq,
       cigar = cigar_string(ops), next_refID = -1, next_pos = -1, tlen = 0,
       seq = bases$seq, qual = simulate_quality(qlen), tags = tags,
       span = ops_span(ops))
}

# Occasional tags of every BAM value type.
extra_tags <- function() {
  tags <- list()
  if (uniform(1) < 0.2) tags$"XT:A" <- "U"
  if (uniform(1) < 0.02) tags$"ZF:f" <- sample(c(0.5, 1.25, -2.75, 100.5), 1L)
  if (uniform(1) < 0.02) tags$"ZB:B:S" <- sample(0:1000, 3L)
  if (uniform(1) < 0.01) tags$"ZC:B:c" <- sample(-100:100, 4L)
  if (uniform(1) < 0.01) tags$"ZE:B:f" <- c(0.25, -1.5)
  if (uniform(1) < 0.01) tags$ZL <- sample(c(70000, -40000, -5, 300), 1L)
  tags
}

unmapped_record <- function(sim, qname, flag, ref = -1, pos = -1) {
  len <- sim$read_length
  list(qname = qname, flag = flag, refID = ref, pos = pos, mapq = 0,
       cigar = "*", next_refID = -1, next_pos = -1, tlen = 0,
       seq = paste(random_bases(len), collapse = ""),
       qual = simulate_quality(len), tags = list(), span = 0)
}

# --- templates ------------------------------------------------------------

simulate_single <- function(sim, qname) {
  ops <- simulate_cigar(sim$read_length)
  at <- place_read(sim, ops_span(ops))
  flag <- if (uniform(1) < 0.5) 0x10 else 0
  mapped_record(sim, qname, flag, at$ref, at$pos, ops)
}

# Mate fields, the pair flags and MC tags of two records of one template.
link_mates <- function(a, b, proper) {
  base <- 0x1 + if (proper) 0x2 else 0
  first <- uniform(1) < 0.5
  a$flag <- a$flag + base + if (first) 0x40 else 0x80
  b$flag <- b$flag + base + if (first) 0x80 else 0x40
  for (side in 1:2) {
    me <- if (side == 1) a else b
    mate <- if (side == 1) b else a
    me$next_refID <- mate$refID
    me$next_pos <- mate$pos
    if (bitwAnd(mate$flag, 0x10) != 0) me$flag <- me$flag + 0x20
    if (bitwAnd(mate$flag, 0x4) == 0) me$tags$MC <- mate$cigar
    if (side == 1) a <- me else b <- me
  }
  if (proper) {
    start <- min(a$pos, b$pos)
    end <- max(a$pos + a$span, b$pos + b$span)
    a_left <- a$pos < b$pos || (a$pos == b$pos && bitwAnd(a$flag, 0x10) == 0)
    a$tlen <- if (a_left) end - start else start - end
    b$tlen <- -a$tlen
  }
  list(a, b)
}

# A forward read and a reverse mate facing it; the fragment is sometimes
# shorter than a read.
simulate_pair <- function(sim, qname) {
  len <- sim$read_length
  ops1 <- simulate_cigar(len)
  ops2 <- simulate_cigar(len)
  span2 <- ops_span(ops2)
  # A spliced read stretches the fragment over the intron it skips.
  frag <- round(min(700, max(0.6 * len, normal(320, 70))))
  frag <- max(frag, ops_span(ops1), span2)
  at <- place_read(sim, frag)
  ref_len <- sim$refs$length[at$ref + 1L]
  pos2 <- min(ref_len - 1, max(0, at$pos + frag - span2))
  a <- mapped_record(sim, qname, 0, at$ref, at$pos, ops1)
  b <- mapped_record(sim, qname, 0x10, at$ref, pos2, ops2)
  link_mates(a, b, proper = TRUE)
}

simulate_discordant_pair <- function(sim, qname) {
  a <- simulate_single(sim, qname)
  b <- simulate_single(sim, qname)
  link_mates(a, b, proper = FALSE)
}

# One mate mapped, the other unmapped and placed at its mate's position.
simulate_half_mapped_pair <- function(sim, qname) {
  a <- simulate_single(sim, qname)
  a$flag <- a$flag + 0x8
  b <- unmapped_record(sim, qname, 0x4, a$refID, a$pos)
  link_mates(a, b, proper = FALSE)
}

simulate_unmapped_pair <- function(sim, qname) {
  a <- unmapped_record(sim, qname, 0x4 + 0x8)
  b <- unmapped_record(sim, qname, 0x4 + 0x8)
  pair <- link_mates(a, b, proper = FALSE)
  lapply(pair, function(r) {
    r$next_refID <- -1
    r$next_pos <- -1
    r
  })
}

# A read whose tail aligns elsewhere: the primary record soft-clips the tail,
# the supplementary one hard-clips the head.
simulate_chimeric <- function(sim, qname) {
  len <- sim$read_length
  head_len <- sample(30:(len - 30), 1L)
  tail_ops <- list(len = len - head_len, op = "M")
  there <- place_read(sim, len - head_len)
  tail <- mapped_record(sim, qname, 0x800, there$ref, there$pos, tail_ops)
  here <- place_read(sim, head_len)
  head <- mapped_record(sim, qname, 0, here$ref, here$pos,
                        list(len = head_len, op = "M"), mapq = 60)
  primary <- head
  primary$cigar <- sprintf("%dM%dS", head_len, len - head_len)
  primary$seq <- paste0(head$seq, tail$seq)
  primary$qual <- simulate_quality(len)
  tail$cigar <- sprintf("%dH%dM", head_len, len - head_len)
  primary$tags$SA <- sprintf("%s,%d,+,%s,%d,0;", sim$refs$name[there$ref + 1L],
                             there$pos + 1, tail$cigar, tail$mapq)
  tail$tags$SA <- sprintf("%s,%d,+,%s,60,0;", sim$refs$name[here$ref + 1L],
                          here$pos + 1, primary$cigar)
  list(primary, tail)
}

# A proper pair whose first record also aligns elsewhere: a secondary record
# without sequence, and low MAPQ with NH:i:2 on both.
simulate_multi_mapped_pair <- function(sim, qname) {
  pair <- simulate_pair(sim, qname)
  a <- pair[[1]]
  a$mapq <- sample(c(0, 1, 3), 1L)
  a$tags$NH <- 2
  ops <- list(len = sim$read_length, op = "M")
  at <- place_read(sim, sim$read_length)
  other <- mapped_record(sim, a$qname, 0x100, at$ref, at$pos, ops, mapq = 0)
  other$flag <- other$flag + bitwAnd(a$flag, 0x1 + 0x20 + 0x40 + 0x80)
  other$next_refID <- a$next_refID
  other$next_pos <- a$next_pos
  other$seq <- "*"
  other$qual <- "*"
  other$tags <- list(NM = other$tags[["NM:i"]], NH = 2)
  list(a, pair[[2]], other)
}

# --- SAM text -------------------------------------------------------------

# One SAM tag ("XX:T:value") as samtools prints it: every integer type as i.
format_sam_tag <- function(name, value) {
  fmt <- tag_format(name, value)
  number <- function(x) {
    if (fmt$type == "f" || identical(fmt$subtype, "f")) as.character(x)
    else sprintf("%.0f", as.numeric(x))
  }
  text <- switch(fmt$type,
    A = , Z = , H = paste0(fmt$type, ":", value),
    B = paste0("B:", paste(c(fmt$subtype, number(value)), collapse = ",")),
    f = paste0("f:", number(value)),
    paste0("i:", number(value))
  )
  paste0(fmt$tag, ":", text)
}

# SAM lines of a data frame of records (as simulate_alignments makes them).
format_sam_records <- function(fields, refs) {
  refs <- as_refs(refs)
  ref_name <- function(id) c("*", refs$name)[pmax(id, -1) + 2]
  rnext <- ifelse(fields$next_refID < 0, "*",
                  ifelse(fields$next_refID == fields$refID, "=",
                         ref_name(fields$next_refID)))
  tags <- vapply(fields$tags, function(t) {
    if (length(t) == 0) return("")
    paste0("\t", paste(mapply(format_sam_tag, names(t), t), collapse = "\t"))
  }, "")
  whole <- function(x) sprintf("%.0f", as.numeric(x))
  paste0(fields$qname, "\t", whole(fields$flag), "\t", ref_name(fields$refID), "\t",
         whole(fields$pos + 1), "\t", whole(fields$mapq), "\t",
         fields$cigar, "\t", rnext, "\t", whole(fields$next_pos + 1),
         "\t", whole(fields$tlen), "\t", fields$seq, "\t",
         fields$qual, tags)
}

format_sam <- function(fields, refs, header_text = simulation_header_text(refs)) {
  paste0(header_text, paste0(format_sam_records(fields, refs), "\n",
                             collapse = ""))
}
