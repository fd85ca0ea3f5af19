import { shownDomain } from './certView.js'
import { useCertsStore } from './stores/certs.js'
import { useJobStore } from './stores/job.js'
import { toast } from './toast.js'

// Renews a certificate ({ id, domain }) and follows the job; resolves with its id. The list is
// read again a second later, when the card can show "续期中", unless the job has ended by then:
// its end has the list read already.
export async function startRenewal(cert) {
  const job = useJobStore()
  const jobId = await job.renew(cert)
  toast.info(`已开始为 ${shownDomain(cert)} 续期`)
  const certsStore = useCertsStore()
  setTimeout(() => {
    if (!(jobId in job.finished)) certsStore.fetchCerts()
  }, 1000)
  return jobId
}
