# Read by ctest after the discovered tests of program_tests: the process
# tests that wait out every lock retry (about 45 s each) carry the label
# "slow", so the default run (ctest -LE slow) leaves them out. A name that is
# not there (program_tests not built) is passed over.
set_tests_properties(SlowLockRetry.LockHeldBeyondTheRetriesEndsTheRun PROPERTIES LABELS slow)
