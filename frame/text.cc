// The text and value conventions of the exchange files (being written).
