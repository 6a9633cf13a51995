// Filled in by its component work.
