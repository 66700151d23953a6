// One run at a time: a request that arrives while a run is going is remembered, and the
// run repeats once more when it ends, however many requests came in meanwhile.
export function singleFlight(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          try {
            await run();
          } catch (error) {
            // The run reports its own failures; a throw must not wedge the flight.
            console.warn('refresh failed:', error);
          }
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
