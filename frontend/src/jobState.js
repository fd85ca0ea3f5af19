// The states of a job as the back end reports them, in the two senses the pages need.

// Ended: the job runs no more, whatever its outcome.
export const isEnded = (state) => state === 'completed' || state === 'failed' || state === 'canceled'

// Stopped short: ended without a certificate (failed or canceled), so that it can be retried.
export const isStoppedShort = (state) => state === 'failed' || state === 'canceled'
