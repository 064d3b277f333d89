// The utility frame (being written).
