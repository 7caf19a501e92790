// Filled in by the window layer.
