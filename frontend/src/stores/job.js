import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { onJobFinished, onJobProgress, onTxtNeeded } from '../api/events.js'

function initialState() {
  return {
    activeJobId: null,
    progress: null,
    status: null,
    running: false,
    pendingTxts: [],
    finishedCertId: null,
    activeDomain: null,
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
  }
}

export const useJobStore = defineStore('job', {
  // `subscribed` is not part of what `reset` clears: the three subscriptions live as long as the page.
  state: () => ({ ...initialState(), subscribed: false }),
  actions: {
    // While no job is followed, progress and finish events of any job are taken (a scheduled
    // renewal, for example); once one is followed only its own count.
    accepts(jobId) {
      return this.activeJobId === null || jobId === this.activeJobId
    },
    subscribe() {
      if (this.subscribed) return
      this.subscribed = true
      onJobProgress((payload) => {
        if (this.accepts(payload.job_id)) this.progress = payload
      }).catch(() => {})
      onJobFinished((payload) => {
        if (!this.accepts(payload.job_id)) return
        this.running = false
        this.pendingTxts = []
        this.status = statusFromFinish(payload, this.progress)
        this.finishedCertId = payload.cert_id ?? null
        this.activeJobId = null
        this.activeDomain = null
      }).catch(() => {})
      onTxtNeeded((payload) => {
        if (this.activeJobId !== null && payload.jobId === this.activeJobId) this.pendingTxts = payload.records ?? []
      }).catch(() => {})
    },
    async start(request) {
      this.subscribe()
      const jobId = await commandApi.startIssue(request)
      this.activeJobId = jobId
      this.activeDomain = request.domain
      this.running = true
      this.progress = null
      this.status = null
      this.finishedCertId = null
      this.pendingTxts = []
      return jobId
    },
    async cancel() {
      if (this.activeJobId !== null) await commandApi.cancelIssue(this.activeJobId)
    },
    async confirmTxtAdded() {
      if (this.activeJobId === null || this.pendingTxts.length === 0) return
      await commandApi.confirmTxt(this.activeJobId)
      this.pendingTxts = []
    },
    async restore(jobId, domain) {
      this.subscribe()
      const status = await commandApi.getJobStatus(jobId)
      if (!status) return
      this.activeJobId = jobId
      this.status = status
      this.running = status.state === 'running' || status.state === 'pending'
      if (domain) this.activeDomain = domain
    },
    reset() {
      Object.assign(this, initialState())
    },
  },
})
