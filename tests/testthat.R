library(testthat)
library(Nivostra)

test_check("Nivostra")
