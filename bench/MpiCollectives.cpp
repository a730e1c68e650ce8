// The collectives quibrel-mpi adds to a run, timed alone (docs/mpi.md's
// scaling model): the broadcast of the input text from rank 0, the sum of
// the counts (a test's three; a screen's four a variable) and the gather of
// the kept statistics. Run under mpirun; rank 0 prints one line a case:
//   name bytes median_seconds
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

template <typename Op>
double Median(int repeats, Op &&op) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    op();
    double t = MPI_Wtime() - start, slowest = 0;
    MPI_Allreduce(&t, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    times.push_back(slowest);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const auto report = [&](const char *name, double bytes, double seconds) {
    if (rank == 0) std::printf("%s %.0f %.3e\n", name, bytes, seconds);
  };
  for (int64_t bytes : {int64_t{1} << 20, int64_t{16} << 20, int64_t{128} << 20}) {
    std::vector<char> text(static_cast<std::size_t>(bytes), 'x');
    report("broadcast", static_cast<double>(bytes),
           Median(5, [&] { MPI_Bcast(text.data(), static_cast<int>(bytes), MPI_CHAR, 0, MPI_COMM_WORLD); }));
  }
  for (int64_t count : {int64_t{3}, int64_t{4} * 10000, int64_t{4} * 1000000}) {
    std::vector<int64_t> counts(static_cast<std::size_t>(count), 1);
    report("sum", static_cast<double>(count * 8), Median(9, [&] {
             if (rank == 0)
               MPI_Reduce(MPI_IN_PLACE, counts.data(), static_cast<int>(count), MPI_INT64_T, MPI_SUM, 0,
                          MPI_COMM_WORLD);
             else MPI_Reduce(counts.data(), nullptr, static_cast<int>(count), MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
           }));
  }
  for (int64_t total : {int64_t{100000}, int64_t{10000000}}) {
    const int64_t own = total / size;
    std::vector<double> mine(static_cast<std::size_t>(own), 1.0),
        all(rank == 0 ? static_cast<std::size_t>(own * size) : 0);
    std::vector<int> counts(static_cast<std::size_t>(size), static_cast<int>(own)),
        offsets(static_cast<std::size_t>(size));
    for (int r = 0; r < size; ++r) offsets[static_cast<std::size_t>(r)] = static_cast<int>(own * r);
    report("gather", static_cast<double>(total * 8), Median(5, [&] {
             int n = static_cast<int>(own);
             std::vector<int> got(static_cast<std::size_t>(size));
             MPI_Gather(&n, 1, MPI_INT, got.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
             MPI_Gatherv(mine.data(), n, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0,
                         MPI_COMM_WORLD);
           }));
  }
  MPI_Finalize();
  return 0;
}
