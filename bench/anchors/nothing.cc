// The process floor of the benchmark: a statically linked C++ program that
// does nothing, built like the utilities (-static), so that what a utility
// costs beyond starting a process shows against it.
int main() {
  return 0;
}
