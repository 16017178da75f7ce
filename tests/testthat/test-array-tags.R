# B-array tags at the limits of each element type, against samtools view.
# Integers must come out with every digit; floats with the fewest digits that
# read back as the stored single-precision value (samtools shows 6 digits).

as_single <- function(x) readBin(writeBin(as.numeric(x), raw(), size = 4L),
                                 "double", n = length(x), size = 4L)

array_cases <- list(
  "Xc:B:c" = c(-128, -127, -1, 0, 1, 126, 127),
  "XC:B:C" = c(0, 1, 254, 255),
  "Xs:B:s" = c(-32768, -32767, 0, 32766, 32767),
  "XS:B:S" = c(0, 1, 65534, 65535),
  "Xi:B:i" = c(-2^31, -2^31 + 1, -1234567, 0, 1234567, 2^31 - 2, 2^31 - 1),
  "XI:B:I" = c(0, 2^31 - 1, 2^31, 2^32 - 2, 2^32 - 1),
  "Xf:B:f" = c(0.1, 0.5, 2, -3.4028234663852886e38, 1.17549435e-38, 1.4e-45,
               16777217, 123456.789, 1 / 3, -0),
  "Xe:B:i" = numeric(0)
)

test_that("B arrays of every element type are read exactly, as samtools reads them", {
  skip_without_samtools()
  rec <- encode_bam_record(qname = "r1", refID = 0, pos = 0, cigar = "4M",
                           seq = "ACGT", qual = "IIII", tags = array_cases)
  bam <- fixture_bam(list(rec), refs = data.frame(name = "c1", length = 1000))
  tags <- substr(names(array_cases), 1L, 2L)
  line <- strsplit(samtools("view", bam), "\t", fixed = TRUE)[[1]]
  oracle <- sub("^..:B:.,?", "", line[-(1:11)])
  names(oracle) <- substr(line[-(1:11)], 1L, 2L)
  for (threads in c(1L, 4L)) {
    got <- bam_read(bam, fields = "qname", tags = tags, threads = threads)
    for (i in seq_along(tags)) {
      tag <- tags[i]
      info <- paste(names(array_cases)[i], "threads", threads)
      text <- got[[tag]]
      expect_type(text, "character")
      if (tag == "Xf") {
        values <- as.numeric(strsplit(text, ",", fixed = TRUE)[[1]])
        # The same single-precision values, and samtools' 6 digits of them.
        expect_identical(as_single(values), as_single(array_cases[[i]]), info = info)
        expect_identical(paste(sprintf("%g", as_single(values)), collapse = ","),
                         oracle[[tag]], info = info)
        # Shortest form: 0.1 stays "0.1", 2 stays "2".
        expect_identical(strsplit(text, ",", fixed = TRUE)[[1]][1:3],
                         c("0.1", "0.5", "2"), info = info)
      } else {
        expect_identical(text, oracle[[tag]], info = info)
        expect_identical(text, paste(format(array_cases[[i]], scientific = FALSE,
                                            trim = TRUE), collapse = ","),
                         info = info)
      }
    }
  }
})
