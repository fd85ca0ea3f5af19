import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { onJobFinished, onJobProgress, onTxtNeeded } from '../api/events.js'
import { coolDownKey, startsCoolDown } from '../coolDownRules.js'
import { isEnded } from '../jobState.js'
import { readMembers } from '../api/records.js'
import { useCertsStore } from './certs.js'

// The members of the job events this store reads, as the back end writes them.
readMembers('acme://job-finished', ['job_id', 'state', 'ok', 'error_code', 'error_detail', 'cert_id'])
readMembers('acme://job-progress', ['job_id', 'stage', 'percent', 'message'])
readMembers('acme://txt-needed', ['jobId', 'records'])

// The ends of this many jobs are remembered, and the announced records of this many jobs not
// (yet) followed; a session starts far fewer.
const finishedKept = 50
const announcedKept = 20

function initialState() {
  return {
    activeJobId: null,
    progress: null,
    status: null,
    running: false,
    pendingTxts: [],
    // The records the user confirmed, and the job that waits for them to show: they stay on
    // screen while it waits and after it fails, to be checked against what was typed.
    awaitedTxts: [],
    awaitedJobId: null,
    finishedCertId: null,
    activeDomain: null,
    // The certificate a followed renewal renews; null while an issue job (or none) is followed.
    activeRenewalOf: null,
    // The renewal ({ jobId, domain, renewalOf }) started for the wizard to show, until the
    // wizard takes it: it may end before the wizard has come up, and then no followed job is
    // left to show.
    handedOver: null,
  }
}

export function statusFromFinish(payload, lastProgress) {
  const completed = payload.state === 'completed'
  return {
    job_id: payload.job_id,
    state: payload.state ?? (payload.ok ? 'completed' : 'failed'),
    stage: completed ? 'Completed' : null,
    percent: completed ? 100 : (lastProgress?.percent ?? 0),
    message: null,
    error_code: payload.error_code ?? null,
    error_detail: payload.error_detail ?? null,
    cert_id: payload.cert_id ?? null,
    // A completed job that is no plain success says why.
    ...(payload.warning ? { warning: payload.warning } : {}),
  }
}

export const useJobStore = defineStore('job', {
  // `subscribed` (the promise that the three subscriptions hold, once asked for) and `finished`
  // are not part of what `reset` clears: the three subscriptions live as long as the page, and a
  // job's end stays known to whoever started it (the wizard may be closed when its job ends, and
  // other jobs may end after it).
  // `failedAt` maps a main name to the time this page heard of its last failure that starts the
  // back end's cool-down; like `finished` it outlives `reset`.
  // `announcedTxts` maps a job id to the manual TXT records the job announced and still waits
  // for: a renewal is followed only once `renew_now` and `get_job_status` have answered, and its
  // announcement may come before that; it too outlives `reset`.
  // `endReads` maps an ended job to the certificate store's count of reads begun when its end
  // was heard: the end has the list read (`certs://changed`), and the wizard shows its result
  // from that read.
  state: () => ({ ...initialState(), subscribed: null, finished: {}, failedAt: {}, announcedTxts: {}, endReads: {} }),
  getters: {
    // The last known status of one job: its end once it has ended, else the followed job's
    // status; null for a job that is neither.
    statusOf: (state) => (jobId) => {
      if (jobId === null || jobId === undefined) return null
      return state.finished[jobId] ?? (state.activeJobId === jobId ? state.status : null)
    },
  },
  actions: {
    // While no job is followed, progress and finish events of any job are taken (a scheduled
    // renewal, for example); once one is followed only its own count.
    accepts(jobId) {
      return this.activeJobId === null || jobId === this.activeJobId
    },
    remember(status) {
      const ids = Object.keys(this.finished)
      if (!(status.job_id in this.finished) && ids.length >= finishedKept) {
        delete this.finished[ids[0]]
        delete this.endReads[ids[0]]
      }
      this.finished[status.job_id] = status
      delete this.announcedTxts[status.job_id]
    },
    announce(jobId, records) {
      const ids = Object.keys(this.announcedTxts)
      if (!(jobId in this.announcedTxts) && ids.length >= announcedKept) delete this.announcedTxts[ids[0]]
      this.announcedTxts[jobId] = records
    },
    // Resolves once the subscriptions hold (or could not be made): a job started after that
    // cannot send an event the store misses.
    subscribe() {
      if (this.subscribed) return this.subscribed
      const progress = onJobProgress((payload) => {
        if (this.accepts(payload.job_id)) this.progress = payload
      })
      const finished = onJobFinished((payload) => {
        // The last progress counts only when it is this job's.
        const status = statusFromFinish(payload, this.progress?.job_id === payload.job_id ? this.progress : null)
        this.remember(status)
        this.endReads[payload.job_id] = useCertsStore().started
        if (!this.accepts(payload.job_id)) return
        if (payload.job_id === this.activeJobId && this.activeDomain && startsCoolDown(status)) this.failedAt[coolDownKey(this.activeDomain)] = Date.now()
        this.running = false
        this.pendingTxts = []
        this.status = status
        this.finishedCertId = payload.cert_id ?? null
        this.activeJobId = null
        this.activeDomain = null
        this.activeRenewalOf = null
      })
      const txtNeeded = onTxtNeeded((payload) => {
        if (typeof payload?.jobId !== 'string' || payload.jobId in this.finished) return
        const records = Array.isArray(payload.records) ? payload.records : []
        this.announce(payload.jobId, records)
        if (payload.jobId === this.activeJobId) this.pendingTxts = records
      })
      this.subscribed = Promise.allSettled([progress, finished, txtNeeded])
      return this.subscribed
    },
    // What a job followed from now on starts with: nothing of the job followed before.
    follow(jobId, domain, renewalOf) {
      if (jobId !== this.activeJobId) {
        if (this.progress?.job_id !== jobId) this.progress = null
        this.pendingTxts = this.announcedTxts[jobId] ?? []
        if (this.awaitedJobId !== jobId) Object.assign(this, { awaitedTxts: [], awaitedJobId: null })
        this.finishedCertId = null
      }
      this.activeJobId = jobId
      this.activeDomain = domain ?? null
      this.activeRenewalOf = renewalOf ?? null
    },
    async start(request) {
      await this.subscribe()
      const jobId = await commandApi.startIssue(request)
      delete this.finished[jobId]
      this.follow(jobId, request.domain, null)
      this.running = true
      this.progress = null
      this.status = null
      return jobId
    },
    async cancel() {
      if (this.activeJobId !== null) await commandApi.cancelIssue(this.activeJobId)
    },
    async confirmTxtAdded() {
      if (this.activeJobId === null || this.pendingTxts.length === 0) return
      const jobId = this.activeJobId
      const confirmed = this.pendingTxts
      await commandApi.confirmTxt(jobId)
      // Records announced while the confirmation was on its way belong to an order the job made
      // again: they are new and wait for a confirmation of their own.
      if (this.announcedTxts[jobId] === confirmed) delete this.announcedTxts[jobId]
      if (this.activeJobId === jobId && this.pendingTxts === confirmed) Object.assign(this, { awaitedTxts: confirmed, awaitedJobId: jobId, pendingTxts: [] })
    },
    // `renewalOf`: the id of the certificate when the job renews one.
    async restore(jobId, domain, { renewalOf = null } = {}) {
      this.subscribe()
      const status = await commandApi.getJobStatus(jobId)
      // An end heard while the status was on its way is newer than the status.
      if (status && !(jobId in this.finished)) this.followStatus(jobId, domain, renewalOf, status)
    },
    followStatus(jobId, domain, renewalOf, status) {
      this.follow(jobId, domain || status.domain, renewalOf)
      this.status = status
      this.running = status.state === 'running' || status.state === 'pending'
      if (isEnded(status.state)) {
        this.remember(status)
        this.pendingTxts = []
      } else {
        delete this.finished[jobId]
        // The status holds the records the job waits for, however long ago it announced them.
        const waitingFor = status.txt_records
        if (Array.isArray(waitingFor) && waitingFor.length) this.pendingTxts = waitingFor
      }
    },
    // Starts the renewal of a certificate and follows it; resolves with the job's id. The job is
    // handed over to the wizard, which shows it however soon it ends.
    async renew(cert) {
      await this.subscribe()
      const jobId = await useCertsStore().renew(cert.id)
      this.handedOver = { jobId, domain: cert.domain, renewalOf: cert.id }
      await this.restore(jobId, cert.domain, { renewalOf: cert.id })
      return jobId
    },
    // The renewal handed over to the wizard, once: null when there is none.
    takeHandedOver() {
      const handed = this.handedOver
      this.handedOver = null
      return handed
    },
    // The status of a job whose end this page may have missed, asked of the back end: a running
    // job is followed again, an ended one remembered; null when the back end no longer knows it.
    async recall(jobId, domain, { renewalOf = null } = {}) {
      this.subscribe()
      const status = await commandApi.getJobStatus(jobId)
      if (!status) return null
      if (isEnded(status.state)) this.remember(status)
      else this.followStatus(jobId, domain, renewalOf, status)
      return this.statusOf(jobId)
    },
    reset() {
      Object.assign(this, initialState())
    },
  },
})
