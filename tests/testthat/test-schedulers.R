# Several files on socket workers and on a one-node Slurm (through
# batchtools): the results of SerialParam(), and each scheduler job with the
# threads of its own allocation.

scheduler_files <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      made <<- c(a = simulated_bam(1500, seed = 3), b = simulated_bam(900, seed = 4),
                 c = simulated_bam(1200, seed = 5))
    }
    made
  }
})

scheduler_calls <- list(
  count = function(files, p, ...) bam_count(files, threads = 4, BPPARAM = p, ...),
  mapq = function(files, p, ...) bam_mapq(files, threads = 4, BPPARAM = p, ...),
  coverage = function(files, p, ...) bam_coverage(files, threads = 4, BPPARAM = p, ...)
)

expect_back_end_equals_serial <- function(param, ...) {
  files <- scheduler_files()
  for (name in names(scheduler_calls)) {
    expect_identical(scheduler_calls[[name]](files, param, ...),
                     scheduler_calls[[name]](files, BiocParallel::SerialParam()), info = name)
  }
}

test_that("socket workers, which load the package afresh, give the results of SerialParam()", {
  skip_if_not_installed("BiocParallel")
  param <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(param)
  on.exit(BiocParallel::bpstop(param))
  expect_back_end_equals_serial(param)
  expect_back_end_equals_serial(param, threads_per_worker = 3)
})

test_that("workers on this host share the threads; a scheduler's job takes its allocation", {
  serial <- BiocParallel::SerialParam()
  expect_identical(Nivostra:::worker_threads_plan(8L, BiocParallel::MulticoreParam(2), 5),
                   list(share = 4L, own_allocation = FALSE))
  expect_identical(Nivostra:::worker_threads_plan(8, serial, 5, threads_per_worker = 3),
                   list(fixed = 3L))
  expect_error(Nivostra:::worker_threads_plan(8, serial, 5, threads_per_worker = 0),
               "`threads_per_worker` must be NULL or a single whole number")
  old <- Sys.getenv("SLURM_CPUS_PER_TASK", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("SLURM_CPUS_PER_TASK") else
    Sys.setenv(SLURM_CPUS_PER_TASK = old))
  Sys.setenv(SLURM_CPUS_PER_TASK = "6")
  expect_identical(Nivostra:::worker_threads(list(share = 2L, own_allocation = TRUE)), 6L)
  # Forked workers inside an allocation share it rather than each taking it whole.
  expect_identical(Nivostra:::worker_threads(list(share = 2L, own_allocation = FALSE)), 2L)
  expect_identical(Nivostra:::worker_threads(list(fixed = 3L)), 3L)
})

test_that("jobs on a one-node Slurm give the results of SerialParam(), with their own threads", {
  slurm_conf <- test_server("SLURM")
  skip_if_not_installed("batchtools")
  old <- Sys.getenv("SLURM_CONF", unset = NA)
  Sys.setenv(SLURM_CONF = slurm_conf)
  on.exit(if (is.na(old)) Sys.unsetenv("SLURM_CONF") else Sys.setenv(SLURM_CONF = old))
  param <- BiocParallel::BatchtoolsParam(
    workers = 3, cluster = "slurm",
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    resources = list(ncpus = 2, walltime = 600, memory = 1024),
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = tempfile("registry")))
  plan <- Nivostra:::worker_threads_plan(16, param, 3)
  expect_true(plan$own_allocation)
  seen <- BiocParallel::bplapply(1:2, function(i, plan) Nivostra:::worker_threads(plan),
                                 plan = plan, BPPARAM = param)
  expect_identical(unlist(seen), c(2L, 2L))
  expect_identical(bam_count(scheduler_files(), threads = 16, BPPARAM = param),
                   bam_count(scheduler_files(), BPPARAM = BiocParallel::SerialParam()))
  # One file split into parts, each a job.
  skip_without_samtools()
  one <- indexed_bam(scheduler_files()[["a"]])
  expect_identical(bam_coverage(one, split = 20000, BPPARAM = param), bam_coverage(one))
  expect_identical(bam_count_features(one, data.frame(GeneID = c("x", "y"), Chr = "chr1",
                                                      Start = c(100, 20000),
                                                      End = c(15000, 40000), Strand = "*"),
                                      paired = TRUE, as_se = FALSE, split = 20000,
                                      BPPARAM = param),
                   bam_count_features(one, data.frame(GeneID = c("x", "y"), Chr = "chr1",
                                                      Start = c(100, 20000),
                                                      End = c(15000, 40000), Strand = "*"),
                                      paired = TRUE, as_se = FALSE))
})
