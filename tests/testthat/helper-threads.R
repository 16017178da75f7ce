# The bam_ functions default to two threads in the tests (R CMD check limits
# CPU time to about twice the elapsed time); tests that show that results do
# not depend on the thread count ask for more explicitly.
options(Nivostra.threads = 2L)
