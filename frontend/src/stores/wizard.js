import { defineStore } from 'pinia'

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

export const useWizardStore = defineStore('wizard', {
  state: () => ({ ...answers(), directory: 'staging', email: '' }),
  actions: {
    // The environment and the e-mail address carry over to the next certificate.
    resetAll() {
      Object.assign(this, answers())
    },
  },
})
