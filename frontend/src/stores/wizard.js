import { defineStore } from 'pinia'
import { isStoppedShort } from '../jobState.js'
import { buildIssueRequest, pickResultCert } from '../wizardRules.js'
import { useCertsStore } from './certs.js'
import { useJobStore } from './job.js'

function answers() {
  return {
    step: 0,
    domain: '',
    altNames: [],
    challengeType: 'dns01',
    providerId: null,
    dnsManual: false,
    resultCert: null,
    submitting: false,
    // The job this wizard follows (its own, or a renewal started from the certificates page).
    // The job store also takes the events of other jobs while it follows none; only this
    // job's progress and end are the wizard's to show.
    jobId: null,
    // The certificate ({ id, domain }) when the followed job renews one: its retry is another
    // renewal of it, never a request built from the answers above.
    renewal: null,
    // The step the user's own answers stood at when a renewal took the page over (null when it
    // held none): they are offered again once the renewal has been seen to its end.
    heldStep: null,
  }
}

// The wizard's answers and where it stands: the page shows them and changes them only through
// these actions. Actions that ask the back end reject with its failure, for the page to show.
export const useWizardStore = defineStore('wizard', {
  state: () => ({ ...answers(), directory: 'staging', email: '' }),
  getters: {
    isWildcard: (state) => state.domain.startsWith('*.'),
    // The name whose job the wizard shows: the renewed certificate's, else the answered one.
    jobDomain: (state) => state.renewal?.domain ?? state.domain,
  },
  actions: {
    // The environment and the e-mail address carry over to the next certificate.
    resetAll() {
      Object.assign(this, answers())
    },
    goTo(step) {
      this.step = step
    },
    setDomain(domain, altNames) {
      this.domain = domain
      this.altNames = altNames
    },
    // A wizard not yet begun starts from the stored settings (also when a renewal shows in
    // place of its first step).
    takeSettings(settings) {
      if (this.step !== 0 && this.heldStep !== 0) return
      this.directory = settings.acme_directory === 'production' ? 'production' : 'staging'
      this.email = settings.contact_email ?? ''
      if (this.providerId === null && settings.default_provider_id !== null && settings.default_provider_id !== undefined) {
        this.providerId = settings.default_provider_id
      }
    },
    // The result page for the wizard's job, once the list holds its certificate: the list as the
    // job's end had it read, when that read has begun.
    async showResult(status) {
      const certsStore = useCertsStore()
      await certsStore.readSince(useJobStore().endReads[status.job_id])
      if (this.jobId !== status.job_id) return
      this.resultCert = pickResultCert(certsStore.certs, status.cert_id, this.jobDomain)
      this.step = 4
      this.submitting = false
    },
    // The job the job store follows, when it is not the wizard's: a renewal started from the
    // certificates page becomes the one this page shows, also when it ended before the page came
    // up (it was handed over), in place of whatever the page showed before.
    adoptFollowedJob() {
      const job = useJobStore()
      const handed = job.takeHandedOver()
      const taken = handed ?? (job.activeJobId === null ? null : { jobId: job.activeJobId, domain: job.activeDomain, renewalOf: job.activeRenewalOf })
      if (taken === null || taken.jobId === this.jobId) return
      const renewal = taken.renewalOf !== null
      if (renewal && this.heldStep === null) this.heldStep = this.answersStep()
      this.jobId = taken.jobId
      this.renewal = renewal ? { id: taken.renewalOf, domain: taken.domain } : null
      this.resultCert = null
      this.step = 3
    },
    // Where the user's own answers stand, when a renewal is about to be shown in their place:
    // the step being filled in, or the confirmation after the wizard's own job ended without a
    // certificate; null once that job gave its certificate (its answers are used up).
    answersStep() {
      if (this.step < 3) return this.jobId === null ? this.step : null
      if (this.renewal) return null
      return isStoppedShort(useJobStore().statusOf(this.jobId)?.state) ? 2 : null
    },
    // Nothing is known of the job any more: the wizard starts afresh, with the answers kept (at
    // their own step, when a renewal had taken their place).
    forgetJob() {
      if (this.heldStep !== null) {
        this.returnToHeldAnswers()
        return
      }
      this.jobId = null
      this.renewal = null
      this.submitting = false
      this.step = 0
    },
    // A renewal has been seen to its end: the answers it took the page from are offered again,
    // at the step where they stood.
    returnToHeldAnswers() {
      const held = this.heldStep
      this.jobId = null
      this.renewal = null
      this.resultCert = null
      this.submitting = false
      this.heldStep = null
      this.step = held
    },
    // The page opens: on the job it followed or the job store follows now, as far as it has come.
    async resume() {
      const job = useJobStore()
      this.adoptFollowedJob()
      if (this.jobId === null) {
        if (this.step === 3 && !this.submitting) this.forgetJob()
        return
      }
      // Started, and followed by the job store until its end arrives.
      if (job.running && job.activeJobId === this.jobId) {
        this.step = 3
        return
      }
      let status = job.statusOf(this.jobId)
      if (!status && this.step === 3) {
        const id = this.jobId
        status = await job.recall(id, this.jobDomain, { renewalOf: this.renewal?.id ?? null })
        if (this.jobId !== id) return
        if (!status) {
          this.forgetJob()
          return
        }
      }
      if (!status) return
      if (status.state === 'running' || status.state === 'pending') this.step = 3
      else if (status.state === 'completed') await this.showResult(status)
      else if (isStoppedShort(status.state)) this.submitting = false
    },
    // The wizard's own job has a new status while its progress shows.
    statusChanged(status) {
      if (this.step !== 3 || !status) return
      if (status.state === 'completed') setTimeout(() => this.showResult(status), 300)
      else if (isStoppedShort(status.state)) this.submitting = false
    },
    // Sends the answers as a request; a refusal goes back to the confirmation and rejects.
    async submit() {
      if (this.submitting) return
      this.submitting = true
      this.step = 3
      this.jobId = null
      this.renewal = null
      const request = buildIssueRequest({ ...this.$state, challengeType: this.isWildcard ? 'dns01' : this.challengeType })
      try {
        this.jobId = await useJobStore().start(request)
      } catch (err) {
        this.submitting = false
        this.step = 2
        throw err
      }
    },
    // Back from a job stopped short: to the confirmation for the wizard's own request; a
    // renewal has no answers of its own, so the wizard starts afresh. True for a renewal.
    back() {
      useJobStore().reset()
      if (this.renewal) {
        this.forgetJob()
        return true
      }
      this.jobId = null
      this.submitting = false
      this.step = 2
      return false
    },
    clearResult() {
      this.resultCert = null
    },
    // A renewal retried: the wizard follows the new job of the same certificate.
    followRenewal(jobId) {
      if (useJobStore().handedOver?.jobId === jobId) useJobStore().takeHandedOver()
      this.jobId = jobId
    },
    // "继续申请下一个": the answers a renewal took the page from, or a new request.
    again() {
      useJobStore().reset()
      if (this.renewal && this.heldStep !== null) this.returnToHeldAnswers()
      else this.resetAll()
    },
  },
})
